/*
 * Reads an image's width and height through the header reader of its detected format, wrapping
 * each failure with a context naming the path. The inner scope ends the first reader before the
 * file is opened again for EXIF, whose orientation, camera and date are copied in. If that second
 * open fails, the size alone is returned.
 */
#include "ferrowin/imaging/probe.hpp"

#include "exif.hpp"
#include "ferrowin/unicode.hpp"
#include "format_registry.hpp"

namespace ferrowin::imaging {
namespace {

// Wraps the cause with a context message that names the path.
Error header_error(const std::filesystem::path& path, Error cause) {
    return std::move(cause).context(fmt::format("读取尺寸失败: {}", path_text(path)));
}

}  // namespace

Result<ImageInfo> probe_image(const std::filesystem::path& path) {
    ImageInfo info;
    {
        auto opened = TRY(open_image(path));
        const ImageFormat* format = opened.format;
        if (!format) return fail(header_error(path, Error("unrecognised image format")));
        if (!format->read_header)
            return fail(header_error(path, Error(fmt::format("no decoder for {} images", format->name))));
        auto header = format->read_header(opened.reader);
        if (!header) return fail(header_error(path, std::move(header.error())));
        info.width = header->width;
        info.height = header->height;
    }

    // The EXIF step reads the file afresh and never fails the probe.
    auto reader = FileReader::open(path);
    if (!reader) return info;
    ExifFields exif = read_exif(*reader, path);
    info.orientation = exif.orientation;
    info.has_exif = exif.has_exif;
    info.camera = std::move(exif.camera);
    info.date = exif.date;
    return info;
}

}  // namespace ferrowin::imaging
