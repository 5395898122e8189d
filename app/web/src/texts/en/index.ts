// One object per namespace; the screens add their own namespaces' keys.
import common from "./common";
import errors from "./errors";
import editor from "./editor";
import library from "./library";
import ai from "./ai";
import settings from "./settings";
import SharedTerms from "./shared";

export default {
  common,
  errors,
  auth: {},
  library,
  editor,
  import: {},
  exam: {},
  settings,
  ai,
  SharedTerms,
};
