// How long a browser test waits for real work before the wait counts as a
// failure: one budget per kind of work, long enough for the sanitizer build
// on a loaded machine of 8 cores. Waits poll and return as soon as their
// condition holds, so a long budget costs nothing when the work is done.
// tests/support/budgets.hpp holds the same for the C++ tests.
export const BUDGET = {
  // XeLaTeX runs of one document (every pass), or one TeX fragment.
  texCompile: 180_000,
  // The Typst helper started (Node, fonts) and its first answer.
  typstHelperStart: 60_000,
  // A server or helper process listening or answering: the UI test host, a fake.
  serverStart: 60_000,
  // One recognition by an OCR fake, polled at the client's own pace, and its split.
  ocrRun: 60_000,
  // A generated library of ten thousand questions written, scanned and
  // opened, its first rows drawn and its inbox listed.
  largeLibrary: 240_000,
  // The page settling after an action that starts no real work.
  page: 10_000,
};

// A test's own limit: the budgets of the real work it waits for, one after
// the other, and two minutes for starting up and the rest.
export const testLimit = (...budgets: number[]): number => budgets.reduce((sum, b) => sum + b, 120_000);
