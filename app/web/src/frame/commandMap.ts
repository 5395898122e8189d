// Every command of the backend's table with the arguments it takes and the
// value it answers. `callCommand` is typed by it, so a renamed key or a
// misread reply fails the type check at its call site; a test of the
// backend compares the names and keys with the registered table.
import type {
  CloudClearOutcome,
  CrashConsentState,
  InterfaceLogEntry,
  LogsBundleResult,
  TelemetryHistoryRow,
  AuthSession,
  ContributionList,
  EmailStatus,
  RevokeTarget,
  WechatBindStatus,
  WechatQrcode,
  WechatSubscribeStatus,
  CloudConflict,
  CloudSyncStatus,
  ConfirmDeletionsResult,
  SyncPullResult,
  SyncPushResult,
  BuiltinPlugin,
  InstalledPlugin,
  ManifestPreview,
  AdminRow,
  AdminConfigReply,
  AiPanelState,
  AiRequest,
  AiSettingsRecord,
  CustomProvider,
  Deletion,
  DetectResult,
  Diagnostic,
  Distribution,
  ExamPlanWire,
  Facets,
  FigureResult,
  FolderTree,
  FullConflictList,
  HandoutPlanWire,
  ComposedHandout,
  StoredHandout,
  ImportBatch,
  ImportBatchRecoveryPreview,
  IngestResult,
  InvokeReply,
  KpStat,
  LibraryEntry,
  LibraryMeta,
  ListEntry,
  ArchiveEntry,
  ExamManifestRef,
  McpHttpStatus,
  McpSettings,
  MediaReport,
  ModelList,
  Named,
  OcrBatchPipelineInput,
  OcrBatchPipelineResult,
  OcrCustomProvider,
  OcrPipelineInput,
  OcrPipelineResult,
  OcrPreset,
  OcrProvider,
  OcrSettingsRecord,
  PingPool,
  PreviewResult,
  Provider,
  QualityPoint,
  QuestionSource,
  RagReply,
  RebuildReport,
  RenderOptions,
  RenderedExam,
  RenderedHandout,
  RestSettings,
  RestStatus,
  SaveOutcome,
  SearchQuery,
  StoredPlan,
  TemplateInfo,
  TemplateDetail,
  TokenRow,
  TrendPoint,
  ApproveBatchOutcome,
  BatchApproveOutcome,
  CandidateQuestion,
  ExcelSheetPreview,
  PackImportReport,
  ExportCheck,
  StageFilesOutcome,
  ImportEventRecord,
  InboxItem,
  OcrRegion,
  OcrReprocessOutcome,
  AiLogEntry,
  FallbackModel,
  JsonValue,
  MemberOrganizations,
  ToolchainCheck,
} from "./wire";

// No arguments; a stand-in of a command still to come takes none either.
type None = Record<string, never>;
type Scope = { subject: string; chapter?: string | null };
type ApprovedQuestion = { qid: string; file: string; source_type: string; dup_confirmed: boolean };

export interface Commands {
  // libraries, folders, questions
  create_library: {
    args: { location: string; name: string; subject: string; stage: string; force: boolean };
    reply: { meta: LibraryMeta; path: string };
  };
  list_libraries: { args: { paths: readonly string[] }; reply: LibraryEntry[] };
  read_library: { args: { path: string }; reply: LibraryMeta };
  update_library_meta: { args: { path: string; name?: string | null; subject?: string | null; stage?: string | null }; reply: LibraryMeta };
  folder_tree: { args: { library: string }; reply: FolderTree };
  folder_create: { args: { library: string; name: string; parentId?: string | null }; reply: FolderTree };
  folder_rename: { args: { library: string; id: string; name: string }; reply: FolderTree };
  folder_move: { args: { library: string; id: string; newParentId?: string | null }; reply: FolderTree };
  folder_delete: { args: { library: string; id: string }; reply: FolderTree };
  folder_add_question: { args: { library: string; folderId: string; qid: string }; reply: FolderTree };
  folder_remove_question: { args: { library: string; folderId: string; qid: string }; reply: FolderTree };
  folder_set_question_folders: { args: { library: string; qid: string; folderIds: readonly string[] }; reply: FolderTree };
  folders_of_question: { args: { library: string; qid: string }; reply: string[] };
  save_question: { args: { id: string; content: string; libPath: string }; reply: SaveOutcome };
  snapshot_now: { args: { libPath: string }; reply: string };
  list_question_revisions: { args: { libPath: string; id: string }; reply: string[] };
  restore_question: { args: { libPath: string; id: string; timestamp: unknown }; reply: SaveOutcome };
  lint_text: { args: { text: string }; reply: Diagnostic[] };
  list_conflicts: { args: None; reply: FullConflictList };
  get_conflict: { args: { id: string }; reply: { mine: string | null; theirs: string } };
  resolve_conflict: { args: { id: string; mergedText: string }; reply: null };
  discard_conflict_copy: { args: { id: string }; reply: null };
  resolve_asset_conflict: { args: { id: string; keep: string }; reply: null };
  resolve_dir_conflict: { args: { id: string; keep: string }; reply: null };
  list_recoverable_deletions: { args: None; reply: Deletion[] };
  restore_from_backup: { args: { id: string }; reply: null };
  dismiss_deletion: { args: { id: string; permanent: boolean }; reply: null };
  start_media_server: { args: { library: string }; reply: { addr: string; token: string } };
  stop_media_server: { args: None; reply: null };
  media_server_status: { args: None; reply: { addr: string; token: string } | null };
  ensure_media_db: { args: { library: string }; reply: { objects: number; refs: number } };
  scan_media_integrity: { args: { library: string }; reply: MediaReport };
  ingest_media: { args: { library: string; questionId: string; sourcePath: string; logicalName: string }; reply: IngestResult };
  resolve_media: { args: { library: string; questionId: string; filename: string }; reply: string };

  // index and statistics
  scan_library: { args: { path: string }; reply: number };
  rebuild_index: { args: { libPath: string }; reply: RebuildReport };
  search: { args: { query: SearchQuery }; reply: string[] };
  subjects: { args: None; reply: Named[] };
  facets: { args: { subject?: string | null; excludeIds: readonly string[] }; reply: Facets };
  get_questions: { args: { ids: readonly string[] }; reply: QuestionSource[] };
  quality_matrix: { args: None; reply: QualityPoint[] };
  accuracy_distribution: { args: Scope; reply: Distribution };
  knowledge_point_trend: { args: Scope; reply: TrendPoint[] };
  knowledge_point_aggregation: { args: Scope; reply: (KpStat & { withStats: number })[] };

  // the desktop's own
  window_sync_theme: { args: { dark: boolean }; reply: null };
  event_nonce: { args: None; reply: string };
  dev_mode_get: { args: None; reply: { enabled: boolean } };
  dev_mode_set: { args: { enabled: boolean }; reply: { enabled: boolean } };

  // rendering
  render_concurrency_limit: { args: None; reply: number };
  check_toolchain: { args: None; reply: ToolchainCheck };
  render_settings_get: { args: None; reply: { engine: "typst" | "xelatex" } };
  render_settings_set: { args: { engine: string }; reply: { engine: "typst" | "xelatex" } };
  render_rich_block: { args: { fragmentTex: string; templateDir: string; cacheDir: string }; reply: { pngPath: string; warm: boolean } };

  // exams
  compose_exam: { args: { libraryRoot: string; plan: ExamPlanWire }; reply: ExamManifestRef };
  list_exam_drafts: { args: { libraryRoot: string }; reply: ListEntry[] };
  load_exam_draft: { args: { libraryRoot: string; draftId: string }; reply: StoredPlan };
  save_exam_draft: { args: { libraryRoot: string; plan: ExamPlanWire }; reply: ExamManifestRef };
  list_exam_archives: { args: { libraryRoot: string }; reply: ArchiveEntry[] };
  list_exam_templates: { args: { libraryRoot: string }; reply: TemplateInfo[] };
  load_exam_template: { args: { libraryRoot: string; id: string }; reply: TemplateDetail };
  save_exam_template: { args: { libraryRoot: string; id: string; wire: unknown; createOnly?: boolean | null }; reply: TemplateInfo };
  delete_exam_template: { args: { libraryRoot: string; id: string }; reply: null };
  export_exam_tex: { args: { sourceTex: string; destinationPath: string }; reply: null };
  export_exam_bundle: {
    args: { libraryRoot: string; pdfPath: string; texPath?: string | null; destinationPath: string };
    reply: { outPath: string; files: string[] };
  };
  copy_exam_pdf: { args: { libraryRoot: string; sourcePath: string; destinationPath: string }; reply: null };
  copy_exam_tex: { args: { libraryRoot: string; sourcePath: string; destinationPath: string }; reply: null };
  read_exam_pdf: { args: { pdfPath: string }; reply: ArrayBuffer | Uint8Array | number[] };
  render_exam_pdf: { args: { libraryRoot: string; examId: string; opts: RenderOptions }; reply: RenderedExam };
  render_exam_pdf_from_source: { args: { libraryRoot: string; examId: string; sourceTex: string }; reply: RenderedExam };
  render_exam_preview: { args: { libraryRoot: string; sessionId: string; plan: ExamPlanWire }; reply: PreviewResult };
  clear_exam_preview_session: { args: { libraryRoot: string; sessionId: string }; reply: null };

  // handouts and exports
  compose_handout: { args: { libraryRoot: string; plan: HandoutPlanWire }; reply: ComposedHandout };
  load_handout: { args: { libraryRoot: string; documentId: string }; reply: StoredHandout };
  copy_handout_pdf: { args: { libraryRoot: string; sourcePath: string; destinationPath: string }; reply: null };
  render_handout_pdf: { args: { libraryRoot: string; documentId: string }; reply: RenderedHandout };
  export_library: {
    args: { library: string; questionIds?: readonly string[] | null; outPath: string };
    reply: { question_count: number; out_path: string; left_out: string[] };
  };
  save_question_card_png: { args: { pngBase64: string; suggestedName: string }; reply: string | null };

  // AI
  open_provider_key_url: { args: { provider: string }; reply: null };
  ai_list_models: { args: { provider: Provider; libPath?: string | null; force?: boolean | null }; reply: ModelList };
  ai_detect_ollama: { args: { endpoint?: string | null; force?: boolean | null }; reply: DetectResult };
  ai_detect_lmstudio: { args: { endpoint?: string | null; force?: boolean | null }; reply: DetectResult };
  ai_custom_list: { args: { libPath: string }; reply: CustomProvider[] };
  ai_custom_upsert: { args: { libPath: string; config: Omit<CustomProvider, "ident"> & { ident?: string } }; reply: CustomProvider };
  ai_custom_delete: { args: { libPath: string; ident: string }; reply: null };
  ai_log_query: { args: { libPath: string; filter: unknown }; reply: AiLogEntry[] };
  ai_log_count: { args: { libPath: string; filter: unknown }; reply: number };
  ai_log_export_csv: { args: { libPath: string; filter: unknown; destPath: string }; reply: number };
  ai_log_purge: { args: { libPath: string; filter: unknown; beforeTs?: number | null }; reply: number };
  ai_set_consent: { args: { libPath: string; consented: boolean }; reply: AiSettingsRecord };
  ai_update_settings: {
    args: {
      libPath: string;
      defaultProvider?: Provider | null;
      selectedModel?: string | null;
      ollamaEndpoint?: string | null;
      lmstudioEndpoint?: string | null;
      milmEndpoint?: string | null;
    };
    reply: AiSettingsRecord;
  };
  ai_get_fallback_models: { args: { libPath: string }; reply: FallbackModel[] };
  ai_set_fallback_models: { args: { models: unknown[] }; reply: FallbackModel[] };
  ai_get_settings: { args: { libPath: string }; reply: AiPanelState };
  ai_set_key: { args: { provider: Provider; key: string }; reply: null };
  ai_clear_key: { args: { provider: Provider }; reply: null };
  ai_ping_key: { args: { provider: Provider; inlineKey?: string | null; libPath?: string | null }; reply: null };
  ai_ping_key_pool: {
    args: { provider: Provider; inlineKeys?: readonly string[] | null; libPath?: string | null };
    reply: PingPool;
  };
  ai_invoke: { args: { libPath: string; request: AiRequest }; reply: InvokeReply };
  ai_rag_query: { args: { libPath: string; request: AiRequest }; reply: RagReply };
  ai_generate_tikz: { args: { libPath: string; request: AiRequest }; reply: FigureResult };
  ai_generate_typst_figure: { args: { libPath: string; request: AiRequest }; reply: FigureResult };
  ai_admin_logs_query: {
    args: { userId?: string | null; provider?: string | null; status?: string | null; offset?: number | null; limit?: number | null };
    reply: AdminRow[];
  };

  // import and the inbox
  inbox_list: { args: { libPath: string }; reply: InboxItem[] };
  inbox_complete_review: { args: { libPath: string; questionId: string; editedTex: string }; reply: ApprovedQuestion };
  import_stage_text: { args: { libPath: string; fileName: string; content: string; intent?: string }; reply: CandidateQuestion[] };
  import_list_pending: { args: { libPath: string }; reply: CandidateQuestion[] };
  import_estimate_windows: {
    args: { paths: readonly string[]; aiProvider?: Provider | null; aiModel?: string | null };
    reply: { file: string; window_count: number; estimated_tokens: number; window_limit: number }[];
  };
  import_history: { args: { libPath: string; limit?: number | null }; reply: ImportEventRecord[] };
  import_stage_files: {
    args: { libPath: string; paths: readonly string[]; aiProvider?: Provider | null; aiModel?: string | null; aiApiKey?: string | null };
    reply: StageFilesOutcome;
  };
  import_stage_texts: {
    args: { libPath: string; files: readonly ({ fileName: string; content: string } | readonly [string, string])[]; intent?: string | null };
    reply: StageFilesOutcome;
  };
  import_structure: {
    args: {
      libPath: string;
      content: string;
      aiProvider: Provider;
      aiModel: string;
      aiApiKey?: string | null;
      templateDir?: string | null;
      cacheDir?: string | null;
    };
    reply: CandidateQuestion[];
  };
  import_resplit: {
    args: {
      libPath: string;
      itemId: string;
      aiProvider: Provider;
      aiModel: string;
      aiApiKey?: string | null;
      templateDir?: string | null;
      cacheDir?: string | null;
    };
    reply: CandidateQuestion[];
  };
  import_check_semantic: {
    args: { libPath: string; itemId: string; aiProvider: Provider; aiModel: string; aiApiKey?: string | null };
    reply: CandidateQuestion;
  };
  import_ocr_reprocess: {
    args: {
      libPath: string;
      itemId: string;
      action: "recognize" | "resplit";
      ocrProvider?: OcrProvider | null;
      aiProvider: Provider;
      aiModel: string;
      aiApiKey?: string | null;
      templateDir?: string | null;
      cacheDir?: string | null;
    };
    reply: OcrReprocessOutcome;
  };
  import_update_ocr_region: { args: { libPath: string; itemId: string; region: OcrRegion }; reply: CandidateQuestion };
  import_update_pending: { args: { libPath: string; itemId: string; tex: string }; reply: CandidateQuestion };
  import_discard: { args: { libPath: string; itemId: string }; reply: null };
  import_approve: { args: { libPath: string; itemId: string; markReview: boolean; reassignId: boolean }; reply: ApprovedQuestion };
  import_approve_batch: { args: { libPath: string; itemIds: readonly string[] }; reply: ApproveBatchOutcome };
  import_approve_cancel: { args: { libPath: string }; reply: boolean };
  inbox_retry: { args: { libPath: string; itemId: string }; reply: null };
  inbox_batch_approve_for_review: { args: { libPath: string; itemIds: readonly string[] }; reply: BatchApproveOutcome };
  import_excel_preview: { args: { path: string }; reply: { sheets: ExcelSheetPreview[] } };
  import_excel_commit: {
    args: { libPath: string; path: string; mapping: { sheet: string; roles: string[] } | [string, string[]] };
    reply: CandidateQuestion[];
  };
  import_excel_cancel: { args: { libPath: string }; reply: boolean };
  import_pack: { args: { libPath: string; packPath: string }; reply: PackImportReport };
  check_library_export: { args: { library: string; questionIds?: readonly string[] | null }; reply: ExportCheck };
  import_word_extract: {
    args: {
      libPath: string;
      path: string;
      aiProvider?: Provider | null;
      aiModel?: string | null;
      aiApiKey?: string | null;
    };
    reply: CandidateQuestion[];
  };
  import_web_fetch: {
    args: { libPath: string; url: string; aiProvider?: Provider | null; aiModel?: string | null; aiApiKey?: string | null };
    reply: CandidateQuestion[];
  };

  // OCR
  ocr_list_presets: { args: None; reply: OcrPreset[] };
  ocr_custom_list: { args: { libPath: string }; reply: OcrCustomProvider[] };
  ocr_custom_upsert: { args: { libPath: string; config: Omit<OcrCustomProvider, "ident"> & { ident?: string } }; reply: OcrCustomProvider };
  ocr_custom_delete: { args: { libPath: string; ident: string }; reply: null };
  ocr_key_set: { args: { provider: OcrProvider; key: string }; reply: null };
  ocr_key_get_masked: { args: { provider: OcrProvider }; reply: boolean };
  ocr_key_clear: { args: { provider: OcrProvider }; reply: null };
  ocr_settings_get: { args: { libPath: string }; reply: OcrSettingsRecord };
  ocr_settings_set_active_provider: { args: { libPath: string; provider: OcrProvider }; reply: OcrSettingsRecord };
  import_batch_list_unfinished: { args: { libPath: string }; reply: ImportBatch[] };
  import_batch_dismiss: { args: { libPath: string; batchId: string }; reply: null };
  import_batch_recovery_preview: { args: { libPath: string; batchId: string }; reply: ImportBatchRecoveryPreview };
  ocr_import: { args: { input: OcrPipelineInput }; reply: OcrPipelineResult };
  ocr_import_batch: { args: { input: OcrBatchPipelineInput }; reply: OcrBatchPipelineResult };

  // agents: MCP and the REST API
  mcp_get_settings: { args: { libPath: string }; reply: McpSettings };
  mcp_set_enabled: { args: { libPath: string; enabled: boolean }; reply: McpSettings };
  mcp_call_count: { args: { libPath: string }; reply: number };
  mcp_http_start: { args: { libPath: string }; reply: McpHttpStatus };
  mcp_http_stop: { args: None; reply: null };
  mcp_http_status: { args: { libPath: string }; reply: McpHttpStatus | null };
  mcp_set_http_bind: { args: { libPath: string; bind: string; confirmWord?: string | null }; reply: McpSettings };
  mcp_regenerate_http_token: { args: { libPath: string }; reply: McpSettings };
  http_api_get_settings: { args: { libPath: string }; reply: RestSettings };
  http_api_set_enabled: { args: { libPath: string; enabled: boolean }; reply: RestSettings };
  http_api_start: { args: { libPath: string }; reply: RestStatus };
  http_api_stop: { args: None; reply: null };
  http_api_status: { args: None; reply: RestStatus | null };
  http_api_set_bind: { args: { libPath: string; bind: string; confirmWord?: string | null }; reply: RestSettings };
  http_api_create_token: { args: { libPath: string; name: string; scope: string }; reply: { id: number; name: string; scope: string; token: string } };
  http_api_list_tokens: { args: { libPath: string }; reply: TokenRow[] };
  http_api_revoke_token: { args: { libPath: string; id: number }; reply: null };
  http_api_call_count: { args: { libPath: string }; reply: number };

  // cloud sync
  cloud_sync_status: { args: { libraryPath: string }; reply: CloudSyncStatus };
  cloud_sync_list_conflicts: { args: None; reply: CloudConflict[] };
  cloud_sync_resolve_conflict: { args: { cloudUuid: string; choice: "mine" | "theirs" | "merged" }; reply: null };
  cloud_sync_register_library: {
    args: { libraryPath: string; organizationId?: string | null; subjectId?: string | null };
    reply: string;
  };
  cloud_sync_list_organizations: { args: None; reply: MemberOrganizations };
  cloud_sync_push: { args: { libraryPath: string }; reply: SyncPushResult };
  cloud_sync_pull: { args: { libraryPath: string }; reply: SyncPullResult };
  cloud_sync_confirm_deletions: { args: { libraryPath: string; localQids: string[] }; reply: ConfirmDeletionsResult };

  // accounts
  auth_start_login: { args: None; reply: null };
  open_account_url: { args: { action: string }; reply: null };
  open_doc_url: { args: { action: string }; reply: null };
  cloud_api_environment: { args: None; reply: { base_host: string; environment: string } };
  auth_get_session: { args: None; reply: AuthSession | null };
  auth_refresh_session: { args: None; reply: null };
  auth_get_avatar: { args: None; reply: string | null };
  auth_logout: { args: None; reply: null };
  auth_prepare_for_update: { args: None; reply: boolean };
  admin_config_fetch: { args: None; reply: AdminConfigReply };
  email_get_status: { args: None; reply: EmailStatus };
  email_set_api_key: { args: { key: string }; reply: null };
  email_clear_api_key: { args: None; reply: null };
  email_set_from_email: { args: { email: string }; reply: null };
  email_clear_from_email: { args: None; reply: null };
  email_send_test: { args: { to: string }; reply: { id: string | null } };
  wechat_bind_status: { args: None; reply: WechatBindStatus };
  wechat_bind_request_qrcode: { args: None; reply: WechatQrcode };
  wechat_unbind: { args: None; reply: null };
  wechat_subscribe_status: { args: None; reply: WechatSubscribeStatus };
  wechat_subscribe_authorize: { args: None; reply: string };
  wechat_set_preferences: { args: { categories: readonly string[] }; reply: null };
  wechat_notify_sync_event: { args: { eventType: string; conflictCount?: number | null }; reply: null };
  contribution_list: { args: None; reply: ContributionList };
  contribution_create: { args: { content: unknown }; reply: { contributionId: string; r2Key: string; created: boolean } };
  contribution_revoke: { args: { target: RevokeTarget }; reply: { revoked: number } };

  // plugins
  plugin_list: { args: { libPath: string }; reply: InstalledPlugin[] };
  plugin_list_builtin: { args: None; reply: BuiltinPlugin[] };
  plugin_install_builtin: { args: { id: string; authorizedPermissions: readonly string[] }; reply: InstalledPlugin };
  plugin_install_from_dir: { args: { sourceDir: string; authorizedPermissions: readonly string[] }; reply: InstalledPlugin };
  plugin_preview_manifest: { args: { sourceDir: string }; reply: ManifestPreview };
  plugin_enable: { args: { pluginId: string }; reply: null };
  plugin_disable: { args: { pluginId: string }; reply: null };
  plugin_uninstall: { args: { pluginId: string }; reply: null };
  plugin_panel_entry_path: { args: { pluginId: string }; reply: string };
  plugin_panel_invoke: { args: { libPath: string; pluginId: string; method: string; params: unknown }; reply: JsonValue };

  // logs, crash reports, analytics
  log: { args: { level: string; message: string; fields?: Record<string, unknown> | null }; reply: null };
  export_logs_bundle: { args: { path: string }; reply: LogsBundleResult };
  crash_consent_state: { args: None; reply: CrashConsentState };
  crash_set_consent: { args: { consented: boolean }; reply: null };
  crash_send_pending: { args: None; reply: boolean };
  interface_log_recent: { args: { libPath: string; limit?: number | null }; reply: InterfaceLogEntry[] };
  telemetry_get_consent: { args: None; reply: boolean };
  telemetry_capture: { args: { event: { event: string; distinct_id: string; properties: Record<string, unknown> } }; reply: null };
  telemetry_record_app_start: { args: None; reply: null };
  telemetry_view_history: { args: { limit?: number | null }; reply: TelemetryHistoryRow[] };
  telemetry_export_history: { args: { path: string }; reply: null };
  telemetry_clear_cloud: { args: None; reply: CloudClearOutcome };
  telemetry_set_consent: { args: { value: boolean }; reply: null };
  telemetry_consent_set: { args: None; reply: boolean };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ReplyOf<K extends CommandName> = Commands[K]["reply"];
