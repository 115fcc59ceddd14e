// A stand-in for the desktop program's page interface, for looking at the
// built page in a plain browser. Never part of the build: tools/preview.sh
// puts it in front of the page's own script in a copy of dist/.
//
// Query: ?scene=NAME picks the data and what is clicked once the page is up;
// ?tasks=N&rows=M sizes the task list and the history for timing.
(function () {
  const q = new URLSearchParams(location.search);
  const scene = q.get("scene") || "tasks";
  const nTasks = Number(q.get("tasks") || 4);
  const nRows = Number(q.get("rows") || 12);

  const tasks = [];
  for (let i = 0; i < nTasks; i++) {
    tasks.push({
      name: i === 0 ? "pics" : `task-${String(i).padStart(2, "0")}`,
      watch: i === 0 ? "D:/pics" : `D:/incoming/camera-${i}/very/long/folder/name/that/needs/an/ellipsis/at/the/end`,
      output: i === 0 ? "D:/pics-webp" : `E:/converted/${i}`,
      enabled: i !== 2,
      script_status: i === 1 ? '[string "script.lua"]:3: \'end\' expected (to close \'function\' at line 1) near <eof>' : "ok",
    });
  }
  const rows = [];
  for (let i = 0; i < nRows; i++) {
    const fail = i % 5 === 3;
    rows.push({
      ts: `2026-12-16 12:${String(59 - (i % 60)).padStart(2, "0")}:0${i % 10}`,
      task: tasks[i % Math.max(1, tasks.length)]?.name ?? "pics",
      src: i % 2 ? `D:\\pics\\IMG_${1000 + i}.JPG` : `/home/me/pics/IMG_${1000 + i}.jpg`,
      result: fail ? "" : `D:/pics-webp/2026/12/IMG_${1000 + i}.webp`,
      orig_bytes: 3_456_789 + i * 1000,
      result_bytes: fail ? 0 : 456_789 + i * 100,
      status: fail ? "fail" : "ok",
      error: fail ? "解码失败: D:\\pics\\IMG.JPG: 文件已损坏" : "",
    });
  }
  const logs = [];
  for (let i = 0; i < 40; i++) {
    logs.push(`2026-12-16 12:00:${String(i).padStart(2, "0")} [INFO] 处理完成: D:\\pics\\IMG_${1000 + i}.JPG -> D:/pics-webp/IMG_${1000 + i}.webp (3.3 MB -> 446.1 KB)`);
  }
  logs.push("2026-12-16 12:00:41 [ERROR] 处理失败: D:\\pics\\bad.jpg: 解码失败: <script>alert(1)</script> 一行很长很长的错误文本，用来看换行是否正常，" + "x".repeat(120));

  if (scene === "long") {
    tasks.unshift({
      name: "很长的任务名".repeat(20) + "<b>not bold</b>",
      watch: "D:/" + "深层目录/".repeat(40),
      output: "E:/out",
      enabled: true,
      script_status: "<script>alert(1)</script> " + "错误原因很长 ".repeat(40),
    });
  }
  const engine = scene === "external" ? "external" : scene === "running" ? "running" : "stopped";
  const status = {
    engine,
    data_dir: "C:/Users/me/AppData/Roaming/ferro_win",
    config_path: "C:/Users/me/AppData/Roaming/ferro_win/ferro_win.toml",
    tasks_total: tasks.length,
    tasks_enabled: tasks.filter((t) => t.enabled).length,
    legacy_pending: scene === "banner",
    legacy_count: scene === "banner" ? 2 : 0,
  };
  const script = 'function on_file(file)\n  if file.ext ~= "jpg" then return nil end\n  return {\n    { op = "convert", format = "webp", quality = 80 },\n    { op = "save", dir = "2026" },\n  }\nend\n';

  const commands = {
    get_status: () => status,
    list_tasks: () => tasks,
    start_engine: () => "running",
    stop_engine: () => null,
    set_paused: () => null,
    get_script: () => script,
    get_ai_prompt: () => "# AI_PROMPT",
    list_history: ({ limit }) => rows.slice(0, limit ?? 50),
    get_logs: () => logs,
    get_ai_settings: () => ({ api_base: "https://api.openai.com/v1", api_key: "sk-secret", model: "gpt-4o-mini" }),
    dry_run_script: () => ["convert: 转码为 webp，质量 80，体积上限 不限", "save: 写入输出目录/2026", "save: 写入输出目录/2026"],
    ai_generate_script: () => script,
  };

  window.ondravel = {
    invoke: async (name, args) => {
      if (name === "list_tasks" && !document.documentElement.dataset.askedMs) {
        document.documentElement.dataset.askedMs = performance.now().toFixed(1);
      }
      const c = commands[name];
      if (!c) throw `unknown command ${name}`;
      return c(args || {});
    },
    version: async () => "0.5.0",
    checkUpdate: async () => (scene === "update" ? { version: "0.6.0", notes: "", date: "" } : null),
    downloadAndInstall: (onEvent) =>
      new Promise(() => {
        onEvent({ event: "Started", data: { contentLength: 1000 } });
        onEvent({ event: "Progress", data: { chunkLength: 420 } });
      }),
    restart: async () => {},
  };

  const byText = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  const tick = () => new Promise((r) => setTimeout(r, 30));
  const setValue = (sel, value) => {
    const el = document.querySelector(sel);
    el.value = value;
    el.dispatchEvent(new Event("input"));
  };

  // Time from navigation start to the first task list with every card, and
  // from the history tab's click to every row on screen.
  function timeRender(selector, count, label, since) {
    return new Promise((resolve) => {
      const check = () => {
        if (document.querySelectorAll(selector).length >= count) {
          observer.disconnect();
          const ms = performance.now() - since;
          document.documentElement.dataset[label] = ms.toFixed(1);
          resolve(ms);
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(document.documentElement, { childList: true, subtree: true });
      check();
    });
  }

  const scenes = {
    async form() {
      byText("新建任务").click();
      await tick();
      setValue("#new-task-name", "pics2");
    },
    async editor() {
      document.querySelectorAll("[data-test=task-card] button")[0].click();
      await tick();
      byText("AI 生成").click();
      await tick();
      setValue("#ai-request", "只处理横图，转 webp 质量 80");
      await tick();
      byText("生成").click();
      await tick();
      byText("试跑").click();
      await tick();
      window.scrollTo(0, 0);
    },
    async error() {
      document.querySelectorAll("[data-test=task-card] button")[0].click();
      await tick();
      commands.save_script = () => {
        throw "脚本校验失败: [string \"script.lua\"]:3: 'end' expected near <eof>\n第二行原因";
      };
      byText("校验").click();
    },
    async long() {
      commands.get_status = () => {
        throw "获取失败的原因<i>不是斜体</i>：" + "一段没有空格的很长很长的错误文本".repeat(12) + "\n第二行\n第三行";
      };
      byText("启动").click();
    },
    history: async () => byText("历史").click(),
    logs: async () => byText("日志").click(),
    settings: async () => byText("设置").click(),
    async timing() {
      await timeRender("[data-test=task-card]", nTasks, "tasksMs", 0);
      byText("历史").click();
      await timeRender("[data-test=history-row]", Math.min(nRows, 50), "historyMs", performance.now());
      // All rows: the box's value as typed, sent when it changes.
      const t0 = performance.now();
      setValue("#history-limit", String(nRows));
      document.querySelector("#history-limit").dispatchEvent(new Event("change"));
      await timeRender("[data-test=history-row]", nRows, "historyAllMs", t0);
    },
  };

  // Timing starts with this script; the bench keeps the load event back
  // until both figures are on the page.
  if (scene === "timing") void scenes.timing();
  window.addEventListener("load", async () => {
    if (scene === "timing") return;
    await tick();
    await scenes[scene]?.();
  });
})();
