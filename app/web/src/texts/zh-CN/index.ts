// One object per namespace; the screens add their own namespaces' keys.
import common from "./common";
import errors from "./errors";
import editor from "./editor";
import exam from "./exam";
import library from "./library";
import SharedTerms from "./shared";

export default {
  common,
  errors,
  auth: {},
  library,
  editor,
  import: {},
  exam,
  settings: {},
  ai: {},
  SharedTerms,
};
