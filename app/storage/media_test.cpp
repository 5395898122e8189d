// Media resolution against real question folders and stubs.
#include "app/storage/media.hpp"

#include <gtest/gtest.h>

#include "app/storage/test_support.hpp"
#include "core/mediaref.hpp"

namespace lorvix::media {
namespace {

using storage_test::TempDir;
using storage_test::write_bytes;

// Builds question folders, stubs and shared objects in a temporary library and checks which path
// or error resolve_media gives. Together the cases fix an order: a file in assets wins over the
// question folder, a stub in assets is settled before the question folder is tried, and image
// extensions are tried when the name itself yields nothing servable. A stub that cannot be
// followed ends the search with an error. stub() returns the object's path whether or not it wrote
// the object, so tests can compare against it.
struct ResolveFixture : ::testing::Test {
  TempDir dir;
  fs::path q = dir / "items" / "q1.q";
  fs::path a = q / "assets";

  // A stub for `name` in assets pointing to hash with `original`; the object
  // is written when `with_object`.
  fs::path stub(const std::string& name, const std::string& original, bool with_object = true) {
    // All stubs share one hash, so the extension of original decides the object: "s.png" leads to
    // ab/abcdef012345.png and "odd.txt" to ab/abcdef012345.txt.
    mediaref::MediaRef ref{original, "image/png", "abcdef012345", 3};
    write_bytes(a / (name + ".mediaref"), ref.to_text());
    const fs::path object = dir / "shared" / "media" / ref.shared_relpath();
    if (with_object) write_bytes(object, "obj");
    return object;
  }
  Result<fs::path, ResolveError> resolve(std::string_view qid, std::string_view name) {
    return resolve_media(dir.path(), qid, name);
  }
};

// No folder exists in this test, so a lookup made before the name check would show up as NotFound.
TEST_F(ResolveFixture, InvalidNamesBeforeAnyLookup) {
  for (const char* qid : {"", "a/b", "a.b", "a b", "题"}) EXPECT_EQ(resolve(qid, "a.png").error(), ResolveError::InvalidName) << qid;
  // Unlike a question id, a name may contain slashes ("sub/b.gif" below), but a ".." component is
  // refused even in the middle.
  for (const char* name : {"../x.png", "/etc/x.png", "", "sub/../../x.png"})
    EXPECT_EQ(resolve("q1", name).error(), ResolveError::InvalidName) << name;
  EXPECT_EQ(resolve("q1", std::string_view("a\0b", 3)).error(), ResolveError::InvalidName);
}

TEST_F(ResolveFixture, LookupOrder) {
  write_bytes(a / "a.png", "assets");
  write_bytes(q / "a.png", "question");
  EXPECT_EQ(resolve("q1", "a.png").value(), a / "a.png");

  write_bytes(q / "only.PNG", "q");
  EXPECT_EQ(resolve("q1", "only.PNG").value(), q / "only.PNG");
  write_bytes(a / "sub" / "b.gif", "s");
  EXPECT_EQ(resolve("q1", "sub/b.gif").value(), a / "sub" / "b.gif");

  const fs::path object = stub("s.png", "s.png");
  // The result is the shared object itself, not the stub's path.
  EXPECT_EQ(resolve("q1", "s.png").value(), object);

  write_bytes(a / "fig.jpg", "jpg");
  EXPECT_EQ(resolve("q1", "fig").value(), a / "fig.jpg");
  // A name that already has an image extension is not retried with another, so fig.jpg does not
  // answer for fig.png.
  EXPECT_EQ(resolve("q1", "fig.png").error(), ResolveError::NotFound);
  // "tmp" is no media extension, so image extensions are appended to the whole name, giving
  // photo.tmp.png, and do not replace its last part.
  write_bytes(q / "photo.tmp.png", "p");
  EXPECT_EQ(resolve("q1", "photo.tmp").value(), q / "photo.tmp.png");

  // A file of kind other is never served; its name gets image extensions tried.
  write_bytes(a / "notes.txt", "t");
  EXPECT_EQ(resolve("q1", "notes.txt").error(), ResolveError::NotFound);
  EXPECT_EQ(resolve("q1", "missing.mp4").error(), ResolveError::NotFound);
}

TEST_F(ResolveFixture, BrokenStubs) {
  // This runs before any object with this hash and a .png extension is written; one left by an
  // earlier stub() would make the reference valid.
  stub("gone.png", "gone.png", false);
  write_bytes(q / "gone.png", "a same-named file in the question folder does not help");
  EXPECT_EQ(resolve("q1", "gone.png").error(), ResolveError::BrokenMediaref);

  stub("odd.png", "odd.txt");  // the object exists but is no media file
  EXPECT_EQ(resolve("q1", "odd.png").error(), ResolveError::BrokenMediaref);

  // A stub that does not parse gives the same error as one whose object is gone.
  write_bytes(a / "bad.png.mediaref", "no header\n");
  EXPECT_EQ(resolve("q1", "bad.png").error(), ResolveError::BrokenMediaref);
  EXPECT_EQ(code(ResolveError::BrokenMediaref), "E-MEDIA-BROKEN-MEDIAREF");
}

TEST(MediaNames, ExtensionAndStem) {
  EXPECT_EQ(extension_of("a/b.tar.gz"), "gz");
  // A dot at the start of the last component begins no extension, so ".hidden" is all stem; a
  // trailing dot gives an empty extension too.
  EXPECT_EQ(extension_of(".hidden"), "");
  EXPECT_EQ(extension_of("a/.."), "");
  EXPECT_EQ(extension_of("noext"), "");
  EXPECT_EQ(extension_of("x."), "");
  EXPECT_EQ(stem_of("clip.mp4"), "clip");
  EXPECT_EQ(stem_of(".hidden"), ".hidden");
  EXPECT_EQ(stem_of("a.b.c"), "a.b");
}

}  // namespace
}  // namespace lorvix::media
