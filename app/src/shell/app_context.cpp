/*
 * Builds the program's AppContext from files embedded in the binary. Page files are
 * Brotli-decompressed into a map keyed by path, each with a content type chosen by its extension.
 * The icon and the interface script are copied as stored bytes from the shell set.
 * build_app_context_on_large_stack runs the same build on a joined pthread, so the stack size is
 * fixed by kContextStackBytes, and returns that thread's result.
 */
#include "shell/app_context.hpp"

#include <brotli/decode.h>
#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

#include "shell/embedded_file.hpp"

namespace ferrowin::app::shell {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

Result<std::string> decompress(const embedded::EmbeddedFile& file) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return fail("无法创建 Brotli 解码器");
    std::string out;
    std::size_t available_in = file.size;
    const std::uint8_t* next_in = file.bytes;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The decoder reports NEEDS_MORE_OUTPUT when the 64 KiB just added has filled up, so the
    // buffer keeps growing until the stream ends or fails.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        const std::size_t used = out.size();
        out.resize(used + 64 * 1024);
        std::size_t available_out = out.size() - used;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out is the part the decoder left unwritten; shrinking by it keeps only decoded
        // bytes. For example, 64 KiB added with 10 KiB unused keeps 54 KiB.
        out.resize(out.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream (NEEDS_MORE_INPUT), a decoder error and bytes left over after a complete
    // stream all count as a damaged file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return fail(fmt::format("内嵌页面文件无法解压: {}", file.name));
    }
    return out;
}

std::string_view content_type_of(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

std::string shell_file(std::string_view name) {
    for (const embedded::EmbeddedFile& file : embedded::shell()) {
        if (file.name == name) return std::string(reinterpret_cast<const char*>(file.bytes), file.size);
    }
    // An unknown name gives an empty string, which build_app_context turns into its
    // missing-icon-or-script error.
    return {};
}

struct ContextThread {
    Result<AppContext> result = fail("应用上下文未创建");
};

void* run_build(void* argument) {
    static_cast<ContextThread*>(argument)->result = build_app_context();
    return nullptr;
}

}  // namespace

Result<AppContext> build_app_context() {
    AppContext context{
        .product_name = "Ondravel",
        .version = ONDRAVEL_VERSION,
        .application_id = ONDRAVEL_APP_ID,
        .page = {},
        .icon = shell_file("icon.ico"),
        .shell_interface_script = shell_file("shell_interface.js"),
    };
    for (const embedded::EmbeddedFile& file : embedded::page()) {
        auto content = decompress(file);
        if (!content) return fail(std::move(content.error()));
        // emplace keeps the first file under a duplicate name and ignores any later one.
        context.page.emplace(std::string(file.name), PageFile{std::move(*content), content_type_of(file.name)});
    }
    if (context.icon.empty() || context.shell_interface_script.empty()) return fail("内嵌的图标或页面接口缺失");
    return context;
}

Result<AppContext> build_app_context_on_large_stack() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return fail("无法创建应用上下文线程");
    ContextThread work;
    pthread_t thread;
    int created = pthread_attr_setstacksize(&attributes, kContextStackBytes);
    // The thread is created only if the stack size was accepted, so created carries whichever
    // error code came first into the message.
    if (created == 0) created = pthread_create(&thread, &attributes, run_build, &work);
    pthread_attr_destroy(&attributes);
    if (created != 0) return fail(Error::from_os(created).context("无法创建应用上下文线程"));
    // Joining at once makes this call block just as a direct build_app_context would. work lives
    // on this stack, and the thread writes it before the join returns.
    pthread_join(thread, nullptr);
    if (!work.result) return fail(std::move(work.result.error()).context("应用上下文在创建时失败"));
    return std::move(work.result);
}

}  // namespace ferrowin::app::shell
