// One object per namespace; the screens add their own namespaces' keys.
import common from "./common";
import errors from "./errors";
import editor from "./editor";
import library from "./library";
import structured from "./structured";
import SharedTerms from "./shared";

export default {
  common,
  errors,
  auth: {},
  library,
  editor: { ...editor, ...structured },
  import: {},
  exam: {},
  settings: {},
  ai: {},
  SharedTerms,
};
