// Desktop notifications of the import, AI and update scenes, sent only when
// notifications are on, the scene is on and the system allows them.
import { isDesktop } from "./bridge";
import { NOTIFICATIONS, read } from "./settings";
import { notificationPermission, sendNotification } from "./shell";

export type Scene = "import" | "ai" | "updates";

export async function notify(scene: Scene, title: string, body: string): Promise<void> {
  try {
    const s = read(NOTIFICATIONS);
    if (!s.enabled || !s.scenes[scene] || !isDesktop) return;
    if (!(await notificationPermission())) return;
    await sendNotification(title, body);
  } catch {
    console.warn("[notifications] send failed");
  }
}
