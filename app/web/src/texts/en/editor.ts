// English texts of the question editor.
export default {
  editorView: {
    saved: "Saved",
    savedWithNotes: "Saved, but {{notes}}.",
    noteSkipped: "{{count}} question(s) in the same file lack a META id and are not indexed; run lorvix-lint to fill them in",
    noteDuplicates: "the content duplicates {{ids}}{{more}}",
    noteDuplicatesMore: " and others ({{count}} in all)",
    saveRejected: "Save refused: {{detail}}",
    diskFull: "The disk is full. Free some space and try again.",
    fileLocked: "The file is in use or access is denied.",
    writeFailed: "Writing failed. Check the disk and permissions.",
    invalidUtf8: "The file holds bytes that are not UTF-8 (perhaps GBK or conflict markers). Convert it to UTF-8 in a text editor before saving.",
    ioFailed: "The operation failed: {{detail}}",
    unknownError: "Unknown error",
    mediaAnchor: "% TODO imported media: {{fileName}} ({{placement}}{{dedupSuffix}}); move it into place, then delete this line",
    mediaDedup: " · dedup",
    mediaAllImported: "Imported {{count}} media file(s); anchor comments were appended at the end",
    mediaAllFailed: "All {{count}} media file(s) failed to import: {{error}}",
    mediaSomeFailed: "Imported {{ok}}, {{fail}} failed (first failure: {{file}})",
    mediaPickerFailed: "Importing media failed: {{error}}",
  },
};
