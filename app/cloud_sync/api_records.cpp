/*
 * Turns the sync service's JSON into records and records into JSON. Each read_value overload names
 * the wire keys of one record, and api.hpp's parse_json starts that reading from the reply
 * envelope. The to_json overloads build request bodies as ordered_json, so keys come out in the
 * order written here. Questions also have a second, faster route: compact_text writes one item
 * straight to text and bundle_body joins finished items into a body. Both routes must give the
 * same shape, so a key changed in one has to change in the other.
 */
#include "app/cloud_sync/api_records.hpp"

#include <array>

#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::api {

using json_strict::ObjectReader;
using nlohmann::ordered_json;

// The template serves as a plain prefix, with no placeholder replaced in it. With "m/", "ab12" and
// "png" the key is "m/ab12.png"; with an empty ext it is "m/ab12", without a trailing dot.
std::string object_key(std::string_view cos_key_template, std::string_view hash, std::string_view ext) {
  std::string key = std::string(cos_key_template) + std::string(hash);
  if (!ext.empty()) {
    key += '.';
    key += ext;
  }
  return key;
}

// ---- readers ------------------------------------------------------------------

ReadResult<> read_value(const Value& v, ChangeEntry& out) {
  // What required and optional find is not looked at here or in the readers below, so the result
  // of r.finish() has to be what is returned.
  ObjectReader r(v, "struct ChangeEntry");
  r.required("questionId", out.question_id);
  r.required("localQid", out.local_qid);
  r.required("deleted", out.deleted);
  r.optional("sourceTex", out.source_tex);
  r.optional("meta", out.meta);
  r.optional("sourceHash", out.source_hash);
  r.required("rev", out.rev);
  return r.finish();
}

ReadResult<> read_value(const Value& v, NextCursor& out) {
  // The two values correspond to the since_rev and since_id arguments of SyncApi::changes_page, so
  // a cursor with only one of them is refused.
  ObjectReader r(v, "struct NextCursor");
  r.required("sinceRev", out.since_rev);
  r.required("sinceId", out.since_id);
  return r.finish();
}

ReadResult<> read_value(const Value& v, ChangesPage& out) {
  ObjectReader r(v, "struct ChangesPage");
  r.required("libraryRev", out.library_rev);
  r.required("changes", out.changes);
  // The cursor and hasMore are read independently and not compared, so a caller must test
  // next_cursor before using it even when has_more is true.
  r.optional("nextCursor", out.next_cursor);
  r.required("hasMore", out.has_more);
  return r.finish();
}

ReadResult<> read_value(const Value& v, ManifestEntry& out) {
  ObjectReader r(v, "struct ManifestEntry");
  r.required("localQid", out.local_qid);
  r.required("sourceHash", out.source_hash);
  r.required("rev", out.rev);
  return r.finish();
}

ReadResult<> read_value(const Value& v, PushResultRow& out) {
  ObjectReader r(v, "struct PushResultRow");
  r.required("localQid", out.local_qid);
  r.required("questionId", out.question_id);
  r.required("rev", out.rev);
  r.required("sourceHash", out.source_hash);
  return r.finish();
}

ReadResult<> read_value(const Value& v, PushResponse& out) {
  ObjectReader r(v, "struct PushResponse");
  r.required("results", out.results);
  r.required("rev", out.rev);
  return r.finish();
}

ReadResult<> read_value(const Value& v, BundleResponse& out) {
  ObjectReader r(v, "struct BundleResponse");
  r.required("accepted", out.accepted);
  r.required("rev", out.rev);
  return r.finish();
}

ReadResult<> read_value(const Value& v, DeleteResultRow& out) {
  ObjectReader r(v, "struct DeleteResultRow");
  r.required("localQid", out.local_qid);
  r.required("questionId", out.question_id);
  r.required("rev", out.rev);
  return r.finish();
}

ReadResult<> read_value(const Value& v, DeleteQuestionsResponse& out) {
  ObjectReader r(v, "struct DeleteQuestionsResponse");
  r.required("results", out.results);
  r.required("rev", out.rev);
  return r.finish();
}

ReadResult<> read_value(const Value& v, RegisterLibraryResponse& out) {
  ObjectReader r(v, "struct RegisterLibraryResponse");
  r.required("libraryId", out.library_id);
  r.required("name", out.name);
  r.required("rev", out.rev);
  r.optional("organizationId", out.organization_id);
  r.optional("subjectId", out.subject_id);
  return r.finish();
}

ReadResult<> read_value(const Value& v, OrganizationSubject& out) {
  ObjectReader r(v, "struct OrganizationSubject");
  r.required("subjectId", out.subject_id);
  r.required("title", out.title);
  r.required("code", out.code);
  return r.finish();
}

ReadResult<> read_value(const Value& v, MemberOrganization& out) {
  ObjectReader r(v, "struct MemberOrganization");
  r.required("organizationId", out.organization_id);
  r.required("name", out.name);
  r.required("isPersonal", out.is_personal);
  r.required("role", out.role);
  r.required("subjects", out.subjects);
  return r.finish();
}

ReadResult<> read_value(const Value& v, MemberOrganizationsResponse& out) {
  ObjectReader r(v, "struct MemberOrganizationsResponse");
  r.required("organizations", out.organizations);
  return r.finish();
}

ReadResult<> read_value(const Value& v, MediaPlacement& out) {
  // These two names must stay in step with json_value below, which writes the same placements
  // back.
  return json_strict::read_enum(v, out, {{"shared", MediaPlacement::shared}, {"entity", MediaPlacement::entity}});
}

ReadResult<> read_value(const Value& v, MediaExistsResponse& out) {
  ObjectReader r(v, "struct MediaExistsResponse");
  r.required("missing", out.missing);
  r.required("cosKeyTemplate", out.cos_key_template);
  return r.finish();
}

ReadResult<> read_value(const Value& v, MediaRefsResponse& out) {
  ObjectReader r(v, "struct MediaRefsResponse");
  r.required("accepted", out.accepted);
  r.required("objectCreated", out.object_created);
  r.optional("rejected", out.rejected);
  r.optional("deferred", out.deferred);
  r.optional("orphanHashes", out.orphan_hashes);
  return r.finish();
}

ReadResult<> read_value(const Value& v, MediaManifestEntry& out) {
  ObjectReader r(v, "struct MediaManifestEntry");
  r.required("questionId", out.question_id);
  r.required("filename", out.filename);
  r.required("hash", out.hash);
  r.required("placement", out.placement);
  r.required("ext", out.ext);
  r.required("size", out.size);
  r.required("mime", out.mime);
  r.required("url", out.url);
  return r.finish();
}

ReadResult<> read_value(const Value& v, MediaManifestResponse& out) {
  ObjectReader r(v, "struct MediaManifestResponse");
  r.required("refs", out.refs);
  return r.finish();
}

// ---- writers ------------------------------------------------------------------

std::string_view json_value(MediaPlacement p) { return p == MediaPlacement::shared ? "shared" : "entity"; }

namespace {

// Both branches are spelled as ordered_json because the conditional needs one common type. An
// absent value becomes an explicit JSON null, so the key stays in the object.
ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The marker's subject and stage as the service takes them.
ordered_json trimmed_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  // "  algebra " is sent as "algebra", while a text of blanks only trims to nothing and is sent as
  // null, just like an absent one. The view points into *s, hence the copy into a string on
  // return.
  const std::string_view t = utf8::trim(*s);
  return t.empty() ? ordered_json(nullptr) : ordered_json(std::string(t));
}

template <class T>
ordered_json array_of(const std::vector<T>& items) {
  // Starting from array() makes an empty vector come out as [], where a default-constructed value
  // would be null.
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

// compact_text writes this same object by hand, with the same three keys in the same order.
ordered_json to_json(const SyncQuestion& q) {
  return ordered_json{{"localQid", q.local_qid}, {"sourceTex", q.source_tex}, {"meta", q.meta}};
}

ordered_json to_json(const PushRequest& r) {
  return ordered_json{{"deviceId", r.device_id}, {"questions", array_of(r.questions)}};
}

// Appends text as a quoted JSON string, escaped the way nlohmann's dump() does it by default. It
// does not check the encoding: the caller must pass valid UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Built at compile time: true for each byte that may be copied unchanged. Bytes from 0x80 up
  // count as plain, so multi-byte characters pass through whole.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    // Copies a whole run of plain bytes at once. For a, newline, b the loop appends "a", then the
    // escape \n, then "b".
    out.append(run, p);
    // The run may have reached the end of the text, and then there is no byte left to escape.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out += '"';
}

std::string compact_text(std::string_view local_qid, std::string_view source_tex, const nlohmann::json& meta) {
  // append_json_string would copy malformed bytes through unnoticed, so such text takes the
  // ordered_json route, whose dump() throws on it.
  if (!utf8::is_valid(local_qid) || !utf8::is_valid(source_tex))  // throws as dump does
    return to_json(SyncQuestion{std::string(local_qid), std::string(source_tex), meta}).dump();
  std::string out;
  // The fixed keys and punctuation take 38 of the 96 extra bytes, leaving 58 for escapes and meta.
  // This is only a first guess; the string grows if they need more.
  out.reserve(local_qid.size() + source_tex.size() + 96);
  out += R"({"localQid":)";
  append_json_string(out, local_qid);
  out += R"(,"sourceTex":)";
  append_json_string(out, source_tex);
  out += R"(,"meta":)";
  out += meta.dump();
  out += '}';
  return out;
}

std::string compact_text(const SyncQuestion& q) { return compact_text(q.local_qid, q.source_tex, q.meta); }

// Splices the items in verbatim, without parsing them, so each must already be one complete JSON
// object such as compact_text returns. Items A and B give "questions":[A,B], and an empty span
// gives []. The result has the shape of to_json(PushRequest).
std::string bundle_body(std::string_view device_id, std::span<const std::string> items) {
  std::string out = R"({"deviceId":)";
  // The device id goes through dump() for its quotes and escapes, and that throws if it is not
  // valid UTF-8.
  out += ordered_json(std::string(device_id)).dump();
  out += R"(,"questions":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  out += "]}";
  return out;
}

ordered_json to_json(const DeleteQuestionsRequest& r) {
  return ordered_json{{"deviceId", r.device_id}, {"localQids", r.local_qids}};
}

ordered_json to_json(const RegisterLibraryRequest& r) {
  ordered_json out{{"libraryId", r.library_id},
                   {"legacyId", text_or_null(r.legacy_id)},
                   {"name", r.name},
                   {"subject", trimmed_or_null(r.subject)},
                   {"stage", trimmed_or_null(r.stage)},
                   {"deviceId", r.device_id}};
  // Unlike legacyId, subject and stage, which are sent as null when absent, these two keys are
  // left out altogether when unset.
  if (r.organization_id) out["organizationId"] = *r.organization_id;
  if (r.subject_id) out["subjectId"] = *r.subject_id;
  return out;
}

ordered_json to_json(const SyncMediaRef& r) {
  return ordered_json{{"questionId", r.question_id}, {"filename", r.filename},
                      {"hash", r.hash},              {"ext", r.ext},
                      {"size", r.size},              {"mime", r.mime},
                      {"placement", json_value(r.placement)}};
}

ordered_json to_json(const MediaExistsRequest& r) { return ordered_json{{"hashes", r.hashes}}; }

ordered_json to_json(const MediaRefsRequest& r) {
  // Begins as an object because the first key is conditional. An unset replace_question_ids leaves
  // its key out, which differs on the wire from a list that is set but empty; refs is written
  // either way.
  ordered_json out = ordered_json::object();
  if (r.replace_question_ids) out["replaceQuestionIds"] = *r.replace_question_ids;
  out["refs"] = array_of(r.refs);
  return out;
}

ordered_json to_json(const MediaManifestRequest& r) { return ordered_json{{"questionIds", r.question_ids}}; }

// This record and the two after it are also read above. The keys match those of their readers, so
// what is written here can be read back.
ordered_json to_json(const OrganizationSubject& s) {
  return ordered_json{{"subjectId", s.subject_id}, {"title", s.title}, {"code", s.code}};
}

ordered_json to_json(const MemberOrganization& o) {
  return ordered_json{{"organizationId", o.organization_id},
                      {"name", o.name},
                      {"isPersonal", o.is_personal},
                      {"role", o.role},
                      {"subjects", array_of(o.subjects)}};
}

ordered_json to_json(const MemberOrganizationsResponse& r) {
  return ordered_json{{"organizations", array_of(r.organizations)}};
}

// The two-argument form is the hook nlohmann looks up when a value is converted to ordered_json
// implicitly. It hands over to the one-argument overload, so the keys are listed in one place.
void to_json(ordered_json& j, const MemberOrganizationsResponse& r) { j = to_json(r); }

}  // namespace lorvix::cloud_sync::api
