import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initAnalytics } from "./frame/analytics";
import { isDesktop } from "./frame/bridge";
import { invokeRaw } from "./frame/commands";
import { noteRecovery } from "./frame/recovered";
import { initCatalogue } from "./texts/catalogue";
import "./styles.css";
import "./screens/screens.css";
import "./screens/whiteboard/whiteboard.css";
import "./screens/structured/structured.css";

initCatalogue("zh-CN");
initAnalytics();
if (isDesktop) invokeRaw("telemetry_record_app_start").catch(() => {});
if (isDesktop) noteRecovery();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
