// The state the whole page shares: the engine's status, the task list, the
// one message, the page's belief about pausing, and the self-update.
import { reactive } from "vue";
import { downloadPercent } from "./format";
import * as shell from "./shell";
import type { StatusReport, TaskSummary } from "./types";

export type ViewId = "tasks" | "history" | "logs" | "settings";
export type MessageKind = "error" | "ok" | "warn";
export type UpdatePhase = "idle" | "downloading" | "ready" | "error";

export interface Message {
  kind: MessageKind;
  text: string;
}

export const firstUpdateCheckMs = 3_000;
export const updateCheckEveryMs = 14_400_000;

export function createPage() {
  const state = reactive({
    view: "tasks" as ViewId,
    status: null as StatusReport | null,
    tasks: [] as TaskSummary[],
    message: null as Message | null,
    paused: false,
    updatePhase: "idle" as UpdatePhase,
    newVersion: "",
    updatePercent: 0,
    currentVersion: "",
    updateBusy: false,
  });

  function setMessage(kind: MessageKind, text: string) {
    state.message = { kind, text };
  }
  const fail = (text: string) => setMessage("error", text);
  function clearMessage() {
    state.message = null;
  }

  async function refreshStatus() {
    try {
      state.status = await shell.invoke("get_status");
    } catch (e) {
      fail(`获取状态失败: ${shell.errorText(e)}`);
    }
  }

  async function refreshTasks() {
    try {
      state.tasks = await shell.invoke("list_tasks");
    } catch (e) {
      fail(`读取任务失败: ${shell.errorText(e)}`);
    }
  }

  async function refreshTasksAndStatus() {
    await Promise.all([refreshTasks(), refreshStatus()]);
  }

  // Either way a fresh engine runs unpaused, and the status tells the outcome.
  async function switchEngine(command: "start_engine" | "stop_engine", failurePrefix: string) {
    try {
      await shell.invoke(command);
      state.paused = false;
      clearMessage();
    } catch (e) {
      fail(failurePrefix + shell.errorText(e));
    }
    await refreshStatus();
  }

  // The start's refusal already reads as a sentence of its own.
  const startEngine = () => switchEngine("start_engine", "");
  const stopEngine = () => switchEngine("stop_engine", "停止失败: ");

  async function togglePause() {
    try {
      await shell.invoke("set_paused", { paused: !state.paused });
      state.paused = !state.paused;
    } catch (e) {
      fail(`切换暂停失败: ${shell.errorText(e)}`);
    }
  }

  async function migrateLegacyTasks() {
    try {
      const report = await shell.invoke("migrate_legacy_tasks");
      if (report.skipped.length) {
        setMessage(
          "warn",
          `迁移完成：成功 ${report.migrated.length} 个，跳过 ${report.skipped.length} 个：\n${report.skipped.join("\n")}`,
        );
      } else {
        setMessage("ok", `已迁移 ${report.migrated.length} 个旧版任务为脚本任务`);
      }
    } catch (e) {
      fail(`迁移失败: ${shell.errorText(e)}`);
    }
    await refreshTasksAndStatus();
  }

  async function checkForUpdate() {
    if (state.updateBusy) return;
    state.updateBusy = true;
    try {
      const update = await shell.checkUpdate();
      if (!update) return;
      state.newVersion = update.version;
      state.updatePhase = "downloading";
      let total = 0;
      let received = 0;
      await shell.downloadAndInstall((e) => {
        if (e.event === "Started") {
          total = e.data?.contentLength ?? 0;
        } else if (e.event === "Progress") {
          received += e.data?.chunkLength ?? 0;
          if (total > 0) state.updatePercent = downloadPercent(received, total);
        }
      });
      state.updatePercent = 100;
      state.updatePhase = "ready";
    } catch (e) {
      if (state.updatePhase === "downloading") state.updatePhase = "error";
      else console.warn("update check failed", e);
    } finally {
      state.updateBusy = false;
    }
  }

  async function restartProgram() {
    try {
      await shell.restart();
    } catch (e) {
      console.warn("restart failed", e);
    }
  }

  /** What the page does once mounted; returns what stops its timers. */
  function startUp(): () => void {
    shell.programVersion().then(
      (v) => (state.currentVersion = v),
      () => {},
    );
    void refreshStatus();
    void refreshTasks();
    const first = setTimeout(() => void checkForUpdate(), firstUpdateCheckMs);
    const every = setInterval(() => void checkForUpdate(), updateCheckEveryMs);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }

  return {
    state,
    setMessage,
    clearMessage,
    refreshStatus,
    refreshTasks,
    refreshTasksAndStatus,
    startEngine,
    stopEngine,
    togglePause,
    migrateLegacyTasks,
    checkForUpdate,
    restartProgram,
    startUp,
  };
}

export type Page = ReturnType<typeof createPage>;
