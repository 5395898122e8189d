// The subject's chapter tree as a read-only graph: a chapter is the
// prerequisite of each of its sub-chapters.
import { useMemo, useState } from "react";
import { useT } from "../../texts/react";
import type { ChapterNode } from "../browser/filters";
import { chapterGraph, GRAPH_LIMITS, layoutGraph, type PlacedNode } from "./charts";
import { useTooltip } from "../../frame/Tooltip";

const NODE_W = 168;
const NODE_H = 36;
const VIEW_W = 720;
const VIEW_H = 480;

// A chapter of the graph, its whole path as the tip.
function GraphNode({ n, selected, onSelect }: { n: PlacedNode; selected: boolean; onSelect: () => void }) {
  const { anchor, tip } = useTooltip(n.id);
  return (
    <g {...anchor} className={"lr-graph-node" + (selected ? " lr-graph-node-selected" : "")} data-path={n.id} onClick={onSelect}>
      <rect x={n.x} y={n.y} width={NODE_W} height={NODE_H} rx={8} />
      <text x={n.x + NODE_W / 2} y={n.y + NODE_H / 2 + 5} textAnchor="middle">
        {n.label}
      </text>
      {tip}
    </g>
  );
}

export function KnowledgeGraph({ tree }: { tree: readonly ChapterNode[] }) {
  const t = useT();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [zoom, setZoom] = useState(1);
  const full = useMemo(() => {
    const { nodes, relations } = chapterGraph(tree);
    return layoutGraph(nodes, relations);
  }, [tree]);
  const q = query.trim().toLowerCase();
  const matches = (n: PlacedNode) => q === "" || n.name.toLowerCase().includes(q);
  const nodes = full.nodes.filter(matches);
  const shownIds = new Set(nodes.map((n) => n.id));
  const byId = new Map(full.nodes.map((n) => [n.id, n]));
  const relations = full.relations.filter((r) => shownIds.has(r.from) && shownIds.has(r.to));
  const width = Math.max(VIEW_W, ...nodes.map((n) => n.x + NODE_W + 40));
  const height = Math.max(VIEW_H, ...nodes.map((n) => n.y + NODE_H + 40));
  const picked = selected ? byId.get(selected) : undefined;

  return (
    <div className="lr-graph">
      <div className="lr-graph-tools">
        <input
          type="search"
          value={query}
          placeholder={t("analysis.graph.search")}
          aria-label={t("analysis.graph.search")}
          onChange={(e) => setQuery(e.target.value)}
        />
        <button type="button" className="lr-button" onClick={() => setZoom(1)}>
          {t("analysis.graph.fit")}
        </button>
        <button type="button" className="lr-button" onClick={() => setZoom((z) => Math.min(4, z * 1.25))}>
          {t("analysis.graph.zoomIn")}
        </button>
        <button type="button" className="lr-button" onClick={() => setZoom((z) => Math.max(0.25, z / 1.25))}>
          {t("analysis.graph.zoomOut")}
        </button>
        {(["addNode", "addRelation", "deleteNode"] as const).map((k) => (
          <button key={k} type="button" className="lr-button" disabled>
            {t("analysis.graph." + k)}
          </button>
        ))}
      </div>
      {picked && <p role="status">{t("analysis.graph.selected", { name: picked.name })}</p>}
      {full.truncated && (
        <p className="lr-muted lr-small">
          {t("analysis.graph.truncated", { nodes: GRAPH_LIMITS.nodes, relations: GRAPH_LIMITS.relations })}
        </p>
      )}
      {nodes.length === 0 ? (
        <p className="lr-muted">{t("analysis.graph.empty")}</p>
      ) : (
        <div className="lr-graph-canvas">
          <svg
            width={VIEW_W}
            height={VIEW_H}
            viewBox={`0 0 ${width / zoom} ${height / zoom}`}
            role="img"
            aria-label={t("analysis.tabs.graph")}
          >
            <defs>
              <marker id="lr-arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse">
                <path d="M 0 0 L 10 5 L 0 10 z" className="lr-graph-arrow" />
              </marker>
            </defs>
            {relations.map((r) => {
              const a = byId.get(r.from)!;
              const b = byId.get(r.to)!;
              return (
                <line
                  key={r.from + "→" + r.to}
                  x1={a.x + NODE_W}
                  y1={a.y + NODE_H / 2}
                  x2={b.x}
                  y2={b.y + NODE_H / 2}
                  className="lr-graph-edge"
                  markerEnd="url(#lr-arrow)"
                />
              );
            })}
            {nodes.map((n) => (
              <GraphNode key={n.id} n={n} selected={n.id === selected} onSelect={() => setSelected(n.id)} />
            ))}
          </svg>
        </div>
      )}
    </div>
  );
}
