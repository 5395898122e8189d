// The OCR tab of the settings dialog: API keys of the cloud presets, the
// library's own OCR services and the active engine of the library. It shows
// what the OCR commands answer; every change goes through one busy runner
// and is followed by a fresh load.
import { useCallback, useState } from "react";
import "./ocr.css";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { Tooltip } from "../../frame/Tooltip";
import { useT } from "../../texts/react";
import {
  LOCAL_MINERU,
  customProvider,
  removedEngineKey,
  sameProvider,
  type OcrApiFormat,
  type OcrCustomProvider,
  type OcrPreset,
  type OcrProvider,
} from "./model";
import {
  DraftButtons,
  DraftInput,
  FormatSelect,
  Loading,
  NoLibrary,
  type PanelProps,
  usePanelLoad,
} from "../settings/ProviderPanel";

interface Loaded {
  presets: OcrPreset[];
  customs: OcrCustomProvider[];
  active: OcrProvider | null;
  keys: Record<string, boolean>; // preset ident → a key is stored
}

interface Shared extends PanelProps<Loaded> {
  activate: (provider: OcrProvider, name: string) => Promise<void>;
}

export function OcrSettings() {
  const t = useT("settings");
  const read = useCallback(
    async (libPath: string, current: () => boolean): Promise<Loaded | undefined> => {
      const [presets, customs, settings] = await Promise.all([
        callCommand("ocr_list_presets"),
        callCommand("ocr_custom_list", { libPath }),
        callCommand("ocr_settings_get", { libPath }),
      ]);
      const keyed = presets.filter((p) => p.needs_api_key);
      const stored = await Promise.all(
        keyed.map((p) => callCommand("ocr_key_get_masked", { provider: p.provider }).catch(() => false)),
      );
      if (!current()) return undefined;
      const notice = settings.removed_provider_notice;
      if (notice) {
        const key = removedEngineKey(notice);
        toast.info(t("ocr.removedNotice", { ident: key ? t(key) : notice }));
      }
      return {
        presets,
        customs,
        active: settings.active_provider,
        keys: Object.fromEntries(keyed.map((p, i) => [p.ident, stored[i] === true])),
      };
    },
    [t],
  );
  const failed = useCallback(
    (e: unknown) => {
      const message = t("ocr.loadFailed", { message: errorMessage(e) });
      toast.error(message);
      return message;
    },
    [t],
  );
  const { path, data, update, failure, busy, run, load } = usePanelLoad(read, failed);

  if (!path) return <NoLibrary t={t} />;
  if (failure && !data)
    return (
      <p className="lr-error-text" role="alert">
        {failure}
      </p>
    );
  if (!data) return <Loading text={t("ocr.loading")} />;
  const libPath = path;
  const activate = (provider: OcrProvider, name: string) =>
    run(async () => {
      try {
        const settings = await callCommand("ocr_settings_set_active_provider", { libPath, provider });
        update((d) => ({ ...d, active: settings.active_provider }));
        toast.success(t("ocr.switched", { name }));
      } catch (e) {
        toast.error(errorMessage(e));
      }
      await load();
    });
  const shared: Shared = { t, libPath, data, busy, run, reload: load, activate };
  return (
    <div className="lr-ocr-settings" aria-busy={busy}>
      <p className="lr-muted">
        {t("ocr.subtitle")} {busy && <span className="lr-spinner" role="img" aria-label={t("ocr.busy")} />}
      </p>
      <CloudGroup {...shared} />
      <CustomGroup {...shared} />
    </div>
  );
}

function CloudGroup(props: Shared) {
  const cloud = props.data.presets.filter((p) => p.execution === "cloud");
  return (
    <section className="lr-ocr-group" aria-label={props.t("ocr.cloud.title")}>
      <h4>{props.t("ocr.cloud.title")}</h4>
      {cloud.map((p) => (
        <PresetRow key={p.ident} {...props} preset={p} />
      ))}
    </section>
  );
}

function PresetRow({ t, data, busy, run, reload, activate, preset }: Shared & { preset: OcrPreset }) {
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState("");
  const active = sameProvider(preset.provider, data.active);
  const stored = data.keys[preset.ident] === true;
  const selectable = !preset.needs_api_key || stored;
  const ident = preset.ident;
  const save = () =>
    run(async () => {
      try {
        await callCommand("ocr_key_set", { provider: preset.provider, key: key.trim() });
        toast.success(t("ocr.key.saved", { label: preset.label }));
        setKey("");
      } catch (e) {
        toast.error(t("ocr.key.saveFailed", { message: errorMessage(e) }));
      }
      await reload();
    });
  const clear = () =>
    run(async () => {
      try {
        await callCommand("ocr_key_clear", { provider: preset.provider });
        toast.success(t("ocr.key.cleared", { label: preset.label }));
      } catch (e) {
        toast.error(t("ocr.key.clearFailed", { message: errorMessage(e) }));
      }
      await reload();
    });
  const status = stored ? t("ocr.cloud.configured") : t("ocr.cloud.unconfigured");
  return (
    <div className="lr-ocr-row" data-ident={ident} data-active={active || undefined}>
      <div className="lr-ocr-rowhead">
        <input
          type="radio"
          name="lr-ocr-active"
          checked={active}
          disabled={busy || !selectable}
          aria-label={t("ocr.cloud.select", { label: preset.label })}
          onChange={() => void activate(preset.provider, preset.label)}
        />
        <div className="lr-ocr-rowtext">
          <div>
            <strong>{preset.label}</strong> <span className="lr-muted lr-small">{preset.region}</span>
          </div>
          <div className="lr-muted lr-small">{preset.note}</div>
        </div>
        <span className="lr-ocr-chips">
          {active && <span className="lr-ocr-chip" data-tone="active">{t("ocr.cloud.active")}</span>}
          {preset.needs_api_key && (
            <span className="lr-ocr-chip" data-tone={stored ? "ok" : "missing"}>
              {status}
            </span>
          )}
        </span>
        <Tooltip text={t("ocr.cloud.expand")}>
          <button
            type="button"
            className="lr-icon-button lr-ocr-expander"
            aria-expanded={open}
            aria-label={t("ocr.cloud.expand")}
            onClick={() => setOpen((o) => !o)}
          >
            {open ? "▾" : "▸"}
          </button>
        </Tooltip>
      </div>
      {open && (
        <div className="lr-ocr-rowbody">
          {active && <p className="lr-ocr-inuse">{t("ocr.cloud.inUse")}</p>}
          {!selectable && <p className="lr-muted lr-small">{t("ocr.cloud.needsKey")}</p>}
          {!preset.needs_api_key && !active && (
            <button type="button" className="lr-button" disabled={busy} onClick={() => void activate(preset.provider, preset.label)}>
              {t("ocr.cloud.activate")}
            </button>
          )}
          <div className="lr-field-row">
            <input
              type="password"
              autoComplete="off"
              aria-label={t("ocr.key.label", { label: preset.label })}
              placeholder={stored ? t("ocr.key.placeholderStored") : t("ocr.key.placeholder")}
              value={key}
              disabled={busy}
              onChange={(e) => setKey(e.target.value)}
            />
            <button
              type="button"
              className="lr-button lr-button-primary"
              disabled={busy || key.trim() === ""}
              onClick={() => void save()}
            >
              {t("ocr.key.save")}
            </button>
            {stored && (
              <button type="button" className="lr-button" disabled={busy} onClick={() => void clear()}>
                {t("ocr.key.clear")}
              </button>
            )}
          </div>
          {preset.provider.kind === "mathpix" && <p className="lr-muted lr-small">{t("ocr.key.mathpixFormat")}</p>}
          <div className="lr-ocr-keyline lr-small">
            <span className="lr-ocr-keystatus" data-stored={stored}>
              {status}
            </span>
            <button
              type="button"
              className="lr-link"
              onClick={() => callCommand("open_provider_key_url", { provider: ident }).catch((e) => toast.error(errorMessage(e)))}
            >
              {t("ocr.key.page")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

interface Draft {
  name: string;
  ident: string;
  base_url: string;
  api_format: OcrApiFormat;
  key: string;
}

function CustomGroup({ t, libPath, data, busy, run, reload, activate }: Shared) {
  const [draft, setDraft] = useState<Draft | null>(null);
  const formats: [OcrApiFormat, string][] = [
    ["mineru_compatible", t("ocr.custom.formatMineru")],
    ["mathpix", t("ocr.custom.formatMathpix")],
  ];
  const formatLabel = (f: OcrApiFormat) => formats.find(([k]) => k === f)?.[1] ?? f;
  const complete = !!draft && draft.name.trim() !== "" && draft.base_url.trim() !== "";
  const save = () =>
    draft &&
    run(async () => {
      let stored: OcrCustomProvider;
      try {
        stored = await callCommand("ocr_custom_upsert", {
          libPath,
          config: { name: draft.name.trim(), ident: draft.ident, base_url: draft.base_url.trim(), api_format: draft.api_format },
        });
      } catch (e) {
        toast.error(t("ocr.custom.saveFailed", { message: errorMessage(e) }));
        return;
      }
      toast.success(t("ocr.custom.saved", { name: stored.name }));
      setDraft(null);
      if (draft.key.trim() !== "") {
        try {
          // Under the name the backend stored, which may differ from the typed one.
          await callCommand("ocr_key_set", { provider: customProvider(stored), key: draft.key.trim() });
        } catch (e) {
          toast.error(t("ocr.key.saveFailed", { message: errorMessage(e) }));
        }
      }
      await reload();
    });
  const remove = (ident: string, name: string) =>
    run(async () => {
      try {
        await callCommand("ocr_custom_delete", { libPath, ident });
        toast.success(t("ocr.custom.deleted", { name }));
      } catch (e) {
        toast.error(t("ocr.custom.deleteFailed", { message: errorMessage(e) }));
      }
      await reload();
    });
  return (
    <section className="lr-ocr-group" aria-label={t("ocr.custom.title")}>
      <h4>{t("ocr.custom.title")}</h4>
      <p className="lr-muted lr-small">{t("ocr.custom.hint")}</p>
      {data.customs.length === 0 && <p className="lr-muted">{t("ocr.custom.empty")}</p>}
      {data.customs.map((c) => {
        const provider = customProvider(c);
        const active = sameProvider(provider, data.active);
        return (
          <div key={c.ident} className="lr-ocr-row" data-ident={c.ident} data-active={active || undefined}>
            <div className="lr-ocr-rowhead">
              <input
                type="radio"
                name="lr-ocr-active"
                checked={active}
                disabled={busy}
                aria-label={t("ocr.cloud.select", { label: c.name })}
                onChange={() => void activate(provider, c.name)}
              />
              <div className="lr-ocr-rowtext">
                <strong>{c.name}</strong>
                <div className="lr-muted lr-small">{[c.base_url, formatLabel(c.api_format)].join(" · ")}</div>
              </div>
              <span className="lr-ocr-chips">
                {active && <span className="lr-ocr-chip" data-tone="active">{t("ocr.cloud.active")}</span>}
              </span>
              <button type="button" className="lr-link" disabled={busy} onClick={() => void remove(c.ident, c.name)}>
                {t("ocr.custom.delete")}
              </button>
            </div>
          </div>
        );
      })}
      <div className="lr-field-row">
        <button
          type="button"
          className="lr-button"
          disabled={busy || draft !== null}
          onClick={() => setDraft({ ...LOCAL_MINERU, ident: "", key: "" })}
        >
          {t("ocr.custom.addLocal")}
        </button>
        <button
          type="button"
          className="lr-button"
          disabled={busy || draft !== null}
          onClick={() => setDraft({ name: "", ident: "", base_url: "", api_format: "mineru_compatible", key: "" })}
        >
          {t("ocr.custom.add")}
        </button>
      </div>
      {draft && (
        <form
          className="lr-ocr-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (complete && !busy) void save();
          }}
        >
          <DraftInput
            label={t("ocr.custom.name")}
            placeholder={t("ocr.custom.namePlaceholder")}
            value={draft.name}
            onChange={(name) => setDraft({ ...draft, name })}
          />
          <DraftInput
            label={t("ocr.custom.baseUrl")}
            placeholder={t("ocr.custom.baseUrlPlaceholder")}
            value={draft.base_url}
            onChange={(base_url) => setDraft({ ...draft, base_url })}
          />
          <FormatSelect
            label={t("ocr.custom.format")}
            value={draft.api_format}
            formats={formats}
            onChange={(api_format) => setDraft({ ...draft, api_format })}
          />
          <DraftInput
            secret
            label={t("ocr.custom.key")}
            placeholder={t("ocr.custom.keyPlaceholder")}
            value={draft.key}
            onChange={(key) => setDraft({ ...draft, key })}
          />
          <DraftButtons
            cancel={t("ocr.custom.cancel")}
            save={t("ocr.custom.save")}
            disabled={busy || !complete}
            onCancel={() => setDraft(null)}
          />
        </form>
      )}
    </section>
  );
}
