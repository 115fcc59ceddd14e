import { describe, expect, it } from "vitest";
import { checkNewTask, downloadPercent, fileName, formatKb, generationFailure, historyLimit, historyTask } from "../src/format";

describe("file name of a history path", () => {
  it.each([
    ["C:\\pics\\in\\a.jpg", "a.jpg"],
    ["/home/u/pics/b.png", "b.png"],
    ["C:/mixed\\dir/c.webp", "c.webp"],
    ["D:\\mixed/dir\\d.avif", "d.avif"],
    ["plain.jpg", "plain.jpg"],
    ["", ""],
    ["/trailing/", ""],
  ])("%j shows %j", (path, name) => {
    expect(fileName(path)).toBe(name);
  });
});

describe("KB formatting", () => {
  it.each([
    [1536, "1.5 KB"],
    [0, "0.0 KB"],
    [1024, "1.0 KB"],
    [100, "0.1 KB"],
    [1_048_576, "1024.0 KB"],
  ])("%d bytes show as %s", (bytes, text) => {
    expect(formatKb(bytes)).toBe(text);
  });
});

describe("history limit", () => {
  it.each([
    [0, null],
    ["", null],
    ["  ", null],
    [-5, null],
    ["-1", null],
    [null, null],
    ["abc", null],
    [0.5, null],
    [1, 1],
    [50, 50],
    ["120", 120],
    [7.9, 7],
    [1e12, 4_294_967_295],
  ] as const)("%j sends %j", (value, limit) => {
    expect(historyLimit(value)).toBe(limit);
  });

  it.each([
    ["", null],
    ["   ", null],
    ["pics", "pics"],
    [" pics ", "pics"],
  ])("task filter %j sends %j", (filter, task) => {
    expect(historyTask(filter)).toBe(task);
  });
});

describe("new-task form checks", () => {
  it.each([
    [{ name: "", watch: "", output: "" }, "任务名不能为空"],
    [{ name: " \u3000 ", watch: "/in", output: "/out" }, "任务名不能为空"],
    [{ name: "a", watch: "", output: "" }, "输入目录不能为空"],
    [{ name: "a", watch: "  ", output: "/out" }, "输入目录不能为空"],
    [{ name: "a", watch: "/in", output: "\t" }, "输出目录不能为空"],
  ])("%j is refused with %s", (fields, error) => {
    expect(checkNewTask(fields)).toEqual({ error });
  });

  it("sends the three fields trimmed", () => {
    expect(checkNewTask({ name: " pics\u3000", watch: " D:/pics ", output: "\nD:/out " })).toEqual({
      task: { name: "pics", watch: "D:/pics", output: "D:/out" },
    });
  });
});

describe("generation failure", () => {
  const sep = "\n---生成内容---\n";
  const tail = "生成内容已放入预览框，可修改后「应用」，或复制去追问";
  it.each([
    {
      err: "请先在设置中配置 API 密钥",
      message: "请先在设置中配置 API 密钥，请切换到「设置」页签填写 API 密钥并保存后再生成",
      preview: undefined,
    },
    {
      err: `生成内容未通过校验: 语法错误: 第 3 行${sep}function on_file(f)`,
      message: `生成内容未通过校验：\n语法错误: 第 3 行\n${tail}`,
      preview: "function on_file(f)",
    },
    {
      // Without the usual prefix the reason is taken whole.
      err: `other reason${sep}x = 1`,
      message: `生成内容未通过校验：\nother reason\n${tail}`,
      preview: "x = 1",
    },
    {
      // Only the first separator cuts; the reply keeps any later one.
      err: `生成内容未通过校验: r${sep}a${sep}b`,
      message: `生成内容未通过校验：\nr\n${tail}`,
      preview: `a${sep}b`,
    },
    {
      // The full-width colon is not the prefix the native side writes.
      err: `生成内容未通过校验：r${sep}`,
      message: `生成内容未通过校验：\n生成内容未通过校验：r\n${tail}`,
      preview: "",
    },
    {
      // The settings hint wins over a separator.
      err: `请先在设置中配置${sep}x`,
      message: `请先在设置中配置${sep}x，请切换到「设置」页签填写 API 密钥并保存后再生成`,
      preview: undefined,
    },
    { err: "请求失败: timeout（根因: timeout）", message: "生成失败: 请求失败: timeout（根因: timeout）", preview: undefined },
    { err: "---生成内容---", message: "生成失败: ---生成内容---", preview: undefined },
  ])("$err", ({ err, message, preview }) => {
    const failure = generationFailure(err);
    expect(failure.message).toBe(message);
    expect(failure.preview).toBe(preview);
  });
});

describe("download percent", () => {
  it.each([
    [0, 100, 0],
    [50, 200, 25],
    [999, 1000, 99],
    [1000, 1000, 99],
    [5000, 1000, 99],
    [1, 3, 33],
  ])("%d of %d is %d", (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});
