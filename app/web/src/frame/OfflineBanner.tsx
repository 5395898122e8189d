// A thin line above the toolbar while the browser reports no network.
import { useEffect, useState } from "react";
import { useT } from "../texts/react";

export function OfflineBanner() {
  const t = useT();
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, []);
  if (online) return null;
  return (
    <div className="lr-offline" role="status">
      {t("offline.banner")}
    </div>
  );
}
