// The records the desktop program's command dispatcher answers with, member
// for member as it writes them to JSON.

export type EngineStatus = "running" | "stopped" | "external";

export interface StatusReport {
  engine: EngineStatus;
  data_dir: string;
  config_path: string;
  tasks_total: number;
  tasks_enabled: number;
  legacy_pending: boolean;
  legacy_count: number;
}

export interface TaskSummary {
  name: string;
  watch: string;
  output: string;
  enabled: boolean;
  /** "ok", or the first line of the script's validation error */
  script_status: string;
}

export interface HistoryRow {
  /** UTC, "YYYY-MM-DD hh:mm:ss" */
  ts: string;
  task: string;
  src: string;
  /** empty after a failure */
  result: string;
  orig_bytes: number;
  /** 0 after a failure */
  result_bytes: number;
  status: "ok" | "fail";
  /** empty after a success */
  error: string;
}

export interface AiSettings {
  api_base: string;
  api_key: string;
  model: string;
}

export interface MigrationReport {
  migrated: string[];
  /** "name（reason）" per task left as it was */
  skipped: string[];
}

/** Every command: its JSON arguments and its answer. */
export interface Commands {
  get_status: { args: undefined; result: StatusReport };
  start_engine: { args: undefined; result: "running" };
  stop_engine: { args: undefined; result: null };
  set_paused: { args: { paused: boolean }; result: null };
  list_tasks: { args: undefined; result: TaskSummary[] };
  create_task: { args: { name: string; watch: string; output: string }; result: string };
  remove_task: { args: { name: string }; result: null };
  set_task_enabled: { args: { name: string; enabled: boolean }; result: null };
  get_script: { args: { name: string }; result: string };
  save_script: { args: { name: string; source: string }; result: null };
  get_ai_prompt: { args: { name: string }; result: string };
  list_history: { args: { limit: number | null; task: string | null }; result: HistoryRow[] };
  get_logs: { args: { lines: number }; result: string[] };
  migrate_legacy_tasks: { args: undefined; result: MigrationReport };
  dry_run_script: { args: { name: string; source: string }; result: string[] };
  get_ai_settings: { args: undefined; result: AiSettings };
  save_ai_settings_cmd: { args: { s: AiSettings }; result: null };
  test_ai_connection: { args: undefined; result: string };
  ai_generate_script: { args: { name: string; request: string }; result: string };
}

export type CommandName = keyof Commands;

/** What the updater's check answers when an update is offered. */
export interface UpdateInfo {
  version: string;
  notes?: string | null;
  date?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number | null } }
  | { event: "Finished"; data?: unknown };
