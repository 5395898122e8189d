// One object per namespace; the screens add their own namespaces' keys.
import agents from "./agents";
import analysis from "./analysis";
import common from "./common";
import errors from "./errors";
import handout from "./handout";
import editor from "./editor";
import exam from "./exam";
import library from "./library";
import ai from "./ai";
import settings from "./settings";
import ocr from "./ocr";
import plugins from "./plugins";
import structured from "./structured";
import inbox from "./inbox";
import importScreens from "./importScreens";
import SharedTerms from "./shared";

export default {
  common: { ...common, ...analysis },
  errors,
  auth: {},
  library,
  editor: { ...editor, ...structured },
  import: { ...inbox, ...importScreens },
  exam: { ...exam, ...handout },
  settings: { ...agents, ...settings, ...ocr, ...plugins },
  ai,
  SharedTerms,
};
