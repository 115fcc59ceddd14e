-- ferro_win 任务脚本（默认模板，Lua 5.4）
-- 脚本没有任何文件 IO 能力，所有落盘动作由引擎执行；完整说明见同目录 AI_PROMPT.md。
--
-- 引擎对每个稳定落地的文件调用一次 on_file(file)：
--   file = { path, name, stem, ext, size }   ext 为小写扩展名（不含点）
--
-- 宿主 API（白名单）：
--   ferrowin.probe(path) -> {width, height, orientation, has_exif,
--                            date = {y, m, d},  -- EXIF 优先，mtime UTC 回退，恒非 nil
--                            camera = 字符串|nil}
--     失败（损坏/非图片）返回 nil；orientation 为 EXIF 方向码
--     （判断横竖请比较 width/height；注意 EXIF 旋转 5..=8 需宽高互换，见 AI_PROMPT.md 配方 3）
--   ferrowin.log(msg)                    写运行日志
--   ferrowin.now() -> {y, m, d, h, mi, s}  当前 UTC 时间
--
-- 操作（白名单，由引擎执行）：
--   { op = "convert", format = "webp"|"avif", quality = 1..100, max_kb = 整数|空 }
--   { op = "save", dir = 字符串|空, name = 字符串|空 }
--     dir 相对输出目录；name 只取主名，扩展名由引擎按当前缓冲追加
--
-- 返回 nil 或空表 = 跳过该文件；脚本抛错 = 文件进失败通道。
--
-- ⚠️ 防产物回流：若 output 位于 watch 内（尤其两者是同一目录），必须按 file.ext
-- 过滤掉目标格式的产物（如 convert webp 时判断 file.ext ~= "webp" 才处理），
-- 否则转码产物落在 watch 里会被再次投递处理，形成无限处理链。

function on_file(file)
  local m = ferrowin.probe(file.path)
  if m == nil then return nil end   -- 返回 nil = 跳过
  return {
    { op = "convert", format = "webp", quality = 80, max_kb = 300 },
    { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },
  }
end
