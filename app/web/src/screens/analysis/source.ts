// Where the analysis tabs read from: the index's statistics commands, or the
// demo library outside the desktop shell (which has no quality data).
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { sharedDemo } from "../browser/demo";
import type { Facets } from "../browser/state";
import type { Distribution, KpStat, QualityPoint, TrendPoint } from "./charts";

const scope = (subject: string, chapter: string | null) => (chapter ? { subject, chapter } : { subject });

export const stats = {
  accuracy: (subject: string, chapter: string | null): Promise<Distribution> =>
    isDesktop
      ? callCommand("accuracy_distribution", scope(subject, chapter))
      : Promise.resolve(sharedDemo().accuracyDistribution(subject, chapter)),
  knowledgePoints: (subject: string, chapter: string | null): Promise<KpStat[]> =>
    isDesktop
      ? callCommand("knowledge_point_aggregation", scope(subject, chapter))
      : Promise.resolve(sharedDemo().knowledgePoints(subject, chapter)),
  trend: (subject: string, chapter: string | null): Promise<TrendPoint[]> =>
    isDesktop
      ? callCommand("knowledge_point_trend", scope(subject, chapter))
      : Promise.resolve(sharedDemo().trend(subject, chapter)),
  quality: (): Promise<QualityPoint[]> => (isDesktop ? callCommand("quality_matrix", {}) : Promise.resolve([])),
  chapters: (subject: string, excludeIds: readonly string[]): Promise<Facets["chapters"]> =>
    isDesktop
      ? callCommand("facets", { subject, excludeIds }).then((f) => f.chapters ?? [])
      : Promise.resolve(sharedDemo().facets(subject, excludeIds).chapters),
};
