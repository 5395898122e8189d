// The desktop configuration pushed by the cloud: the question types and
// preset subjects the workspace offers. The last answer is kept locally and
// used whenever fetching fails.
import { callCommand } from "./commands";
import { ADMIN_CONFIG, read, readAdminConfig, write, type AdminConfig } from "./settings";

export async function fetchAdminConfig(): Promise<AdminConfig | null> {
  try {
    const answer = await callCommand("admin_config_fetch");
    const config = readAdminConfig(answer);
    if (config) {
      write(ADMIN_CONFIG, config);
      return config;
    }
  } catch {
    // the stored copy serves
  }
  return read(ADMIN_CONFIG);
}
