// The sync service's wire records: the request bodies the client writes and
// the replies it reads out of their `data` envelope. Replies are read
// strictly and all or nothing: a missing required key, a key given twice, a
// value of the wrong type or an unknown placement refuses the whole reply;
// keys a record does not know are skipped. Request keys go out in the order
// the records declare them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::api {

using json_strict::ReadResult;
using json_strict::Value;

// ---- change feed and manifest ------------------------------------------------

struct ChangeEntry {
  std::string question_id;
  std::string local_qid;
  bool deleted = false;
  std::optional<std::string> source_tex;
  std::optional<nlohmann::json> meta;  // absent or null: none
  std::optional<std::string> source_hash;
  std::int64_t rev = 0;
};

struct NextCursor {
  std::int64_t since_rev = 0;
  std::string since_id;
};

struct ChangesPage {
  std::int64_t library_rev = 0;
  std::vector<ChangeEntry> changes;
  std::optional<NextCursor> next_cursor;  // absent or null: no further page
  bool has_more = false;
};

struct ManifestEntry {
  std::string local_qid;
  std::string source_hash;
  std::int64_t rev = 0;
};

// One page of the manifest (not a wire record: read line by line).
struct ManifestPage {
  std::vector<ManifestEntry> entries;
  std::optional<std::string> next_cursor;  // an empty text is a cursor too
};

// ---- push, bundle, delete ------------------------------------------------------

struct SyncQuestion {
  std::string local_qid;
  std::string source_tex;
  nlohmann::json meta;
};

struct PushRequest {
  std::string device_id;
  std::vector<SyncQuestion> questions;
};
using BundleRequest = PushRequest;

struct DeleteQuestionsRequest {
  std::string device_id;
  std::vector<std::string> local_qids;
};

struct PushResultRow {
  std::string local_qid;
  std::string question_id;
  std::int64_t rev = 0;
  std::string source_hash;  // may be empty
};

struct PushResponse {
  std::vector<PushResultRow> results;
  std::int64_t rev = 0;
};

struct BundleResponse {
  std::uint64_t accepted = 0;
  std::int64_t rev = 0;
};

struct DeleteResultRow {
  std::string local_qid;
  std::string question_id;
  std::int64_t rev = 0;
};

struct DeleteQuestionsResponse {
  std::vector<DeleteResultRow> results;
  std::int64_t rev = 0;
};

// ---- registration and organisations ----------------------------------------------

struct RegisterLibraryRequest {
  std::string library_id;
  std::optional<std::string> legacy_id;
  std::string name;
  // Sent trimmed of surrounding white space; a blank one goes as null.
  std::optional<std::string> subject;
  std::optional<std::string> stage;
  std::string device_id;
  // Both or neither; left out of the body when absent.
  std::optional<std::string> organization_id;
  std::optional<std::string> subject_id;
};

struct RegisterLibraryResponse {
  std::string library_id;
  std::string name;
  std::int64_t rev = 0;
  std::optional<std::string> organization_id;
  std::optional<std::string> subject_id;
};

struct OrganizationSubject {
  std::string subject_id;
  std::string title;
  std::string code;
};

struct MemberOrganization {
  std::string organization_id;
  std::string name;
  bool is_personal = false;
  std::string role;
  std::vector<OrganizationSubject> subjects;
};

struct MemberOrganizationsResponse {
  std::vector<MemberOrganization> organizations;
};

// ---- media ---------------------------------------------------------------------------

enum class MediaPlacement { shared, entity };

struct SyncMediaRef {
  std::string question_id;
  std::string filename;
  std::string hash;
  std::string ext;
  std::uint64_t size = 0;
  std::string mime;
  MediaPlacement placement = MediaPlacement::shared;
};

struct MediaExistsRequest {
  std::vector<std::string> hashes;
};

struct MediaExistsResponse {
  std::vector<std::string> missing;
  std::string cos_key_template;
};

struct MediaRefsRequest {
  // Left out of the body when absent; an empty list is sent.
  std::optional<std::vector<std::string>> replace_question_ids;
  std::vector<SyncMediaRef> refs;
};

struct MediaRefsResponse {
  std::uint64_t accepted = 0;
  std::uint64_t object_created = 0;
  std::uint64_t rejected = 0;  // 0 when missing
  std::uint64_t deferred = 0;  // 0 when missing
  std::vector<std::string> orphan_hashes;
};

struct MediaManifestRequest {
  std::vector<std::string> question_ids;
};

struct MediaManifestEntry {
  std::string question_id;
  std::string filename;
  std::string hash;
  MediaPlacement placement = MediaPlacement::shared;
  std::string ext;
  std::uint64_t size = 0;
  std::string mime;
  std::string url;
};

struct MediaManifestResponse {
  std::vector<MediaManifestEntry> refs;
};

// The object key of a media object: the reply's prefix, the hash, then "."
// and the extension unless it is empty.
std::string object_key(std::string_view cos_key_template, std::string_view hash, std::string_view ext);

// ---- the envelope -------------------------------------------------------------------

// Every JSON reply but the manifest's: the record in its one required `data`.
template <class T>
struct ApiEnvelope {
  T data{};
};

template <class T>
ReadResult<> read_value(const Value& v, ApiEnvelope<T>& out) {
  json_strict::ObjectReader r(v, "struct ApiEnvelope");
  r.required("data", out.data);
  return r.finish();
}

// ---- readers and writers ----------------------------------------------------------

ReadResult<> read_value(const Value& v, ChangeEntry& out);
ReadResult<> read_value(const Value& v, NextCursor& out);
ReadResult<> read_value(const Value& v, ChangesPage& out);
ReadResult<> read_value(const Value& v, ManifestEntry& out);
ReadResult<> read_value(const Value& v, PushResultRow& out);
ReadResult<> read_value(const Value& v, PushResponse& out);
ReadResult<> read_value(const Value& v, BundleResponse& out);
ReadResult<> read_value(const Value& v, DeleteResultRow& out);
ReadResult<> read_value(const Value& v, DeleteQuestionsResponse& out);
ReadResult<> read_value(const Value& v, RegisterLibraryResponse& out);
ReadResult<> read_value(const Value& v, OrganizationSubject& out);
ReadResult<> read_value(const Value& v, MemberOrganization& out);
ReadResult<> read_value(const Value& v, MemberOrganizationsResponse& out);
ReadResult<> read_value(const Value& v, MediaPlacement& out);
ReadResult<> read_value(const Value& v, MediaExistsResponse& out);
ReadResult<> read_value(const Value& v, MediaRefsResponse& out);
ReadResult<> read_value(const Value& v, MediaManifestEntry& out);
ReadResult<> read_value(const Value& v, MediaManifestResponse& out);

std::string_view json_value(MediaPlacement p);

nlohmann::ordered_json to_json(const SyncQuestion& q);
nlohmann::ordered_json to_json(const PushRequest& r);
// `text` (UTF-8) as a JSON string as the JSON library's compact writer puts
// it: quotes, backslashes and control characters escaped (the short forms
// where there are some), all else as it is.
void append_json_string(std::string& out, std::string_view text);
// to_json(q).dump(), written straight from the texts: the push writes every
// question of a library this way once, to measure it and to send it. Throws
// as dump() does when a text is not UTF-8.
std::string compact_text(const SyncQuestion& q);
std::string compact_text(std::string_view local_qid, std::string_view source_tex, const nlohmann::json& meta);
// The compact text of a bundle request whose questions are already written
// as compact items: the bytes to_json(request).dump() gives.
std::string bundle_body(std::string_view device_id, std::span<const std::string> items);
nlohmann::ordered_json to_json(const DeleteQuestionsRequest& r);
nlohmann::ordered_json to_json(const RegisterLibraryRequest& r);
nlohmann::ordered_json to_json(const SyncMediaRef& r);
nlohmann::ordered_json to_json(const MediaExistsRequest& r);
nlohmann::ordered_json to_json(const MediaRefsRequest& r);
nlohmann::ordered_json to_json(const MediaManifestRequest& r);
// Towards the interface: `isPersonal` before `role`, whatever the service sent.
nlohmann::ordered_json to_json(const OrganizationSubject& s);
nlohmann::ordered_json to_json(const MemberOrganization& o);
nlohmann::ordered_json to_json(const MemberOrganizationsResponse& r);
void to_json(nlohmann::ordered_json& j, const MemberOrganizationsResponse& r);

}  // namespace lorvix::cloud_sync::api
