// Where the program finds what ships beside it: the project's Node, the Typst
// helper, the PDF page walk's module, the word segmenter's tables and the
// resource folder. Each is looked for relative to the running
// executable (`<prefix>/bin/…` next to `<prefix>/libexec/lorvix/…` and
// `<prefix>/share/lorvix/…`), else at the place the build staged it; an
// environment variable overrides both.
#pragma once

#include <filesystem>

namespace lorvix::resource_dirs {

// The Node executable: LORVIX_NODE, `<prefix>/libexec/lorvix/node`, or the build's copy.
std::filesystem::path node_binary();

// The helper's folder (worker.mjs and its packages): LORVIX_TYPST_WORKER_DIR,
// `<prefix>/libexec/lorvix/typst-worker`, or the build's copy.
std::filesystem::path typst_worker_dir();

// The module that walks a PDF's page tree: LORVIX_PDF_PAGE_WALK,
// `<prefix>/libexec/lorvix/pdf-page-walk.so`, or the build's.
std::filesystem::path pdf_page_walk_module();

// The word segmenter's tables: LORVIX_SEGMENT_TABLES, else
// `<prefix>/libexec/lorvix/segment-tables.bin` beside the program, whether
// it is there or not; the build's copy only for a program inside the build's
// folder.
std::filesystem::path segment_tables();

// The folder that holds `resources/`: LORVIX_RESOURCE_DIR,
// `<prefix>/share/lorvix`, or the build's copy.
std::filesystem::path resource_dir();

}  // namespace lorvix::resource_dirs
