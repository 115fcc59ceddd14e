// A stand-in for what the desktop program injects: commands answer from a
// table of handlers, every call is recorded, and a handler that throws a
// text makes the command fail with that text.
import type { CommandName, DownloadEvent, StatusReport, TaskSummary, UpdateInfo } from "../src/types";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown> | undefined;
}

export function status(over: Partial<StatusReport> = {}): StatusReport {
  return {
    engine: "stopped",
    data_dir: "/data",
    config_path: "/data/ferro_win.toml",
    tasks_total: 0,
    tasks_enabled: 0,
    legacy_pending: false,
    legacy_count: 0,
    ...over,
  };
}

export function task(name: string, over: Partial<TaskSummary> = {}): TaskSummary {
  return { name, watch: `/in/${name}`, output: `/out/${name}`, enabled: true, script_status: "ok", ...over };
}

export class FakeShell {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  versionAnswer: () => Promise<string> = async () => "0.5.0";
  checkUpdateAnswer: () => Promise<UpdateInfo | null> = async () => null;
  download: (onEvent: (e: DownloadEvent) => void) => Promise<void> = async () => {};
  restarts = 0;

  constructor() {
    this.on("get_status", () => status());
    this.on("list_tasks", () => []);
  }

  on(name: CommandName, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** A command that fails with `text`. */
  failing(name: CommandName, text: string): this {
    return this.on(name, () => {
      throw text;
    });
  }

  callsOf(name: CommandName): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  install(): this {
    window.ondravel = {
      invoke: async (name: string, args?: object) => {
        const a = args as Record<string, unknown> | undefined;
        this.calls.push({ name, args: a });
        const handler = this.handlers.get(name);
        if (!handler) throw `unknown command ${name}`;
        return handler(a);
      },
      version: () => this.versionAnswer(),
      checkUpdate: () => this.checkUpdateAnswer(),
      downloadAndInstall: (onEvent) => this.download(onEvent),
      restart: async () => {
        this.restarts++;
      },
    };
    return this;
  }
}

/**
 * Lets every pending promise chain run to its end; microtasks only, so it
 * works the same under fake timers.
 */
export async function settle() {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}
