// One entry of the format table per file in this folder.
#pragma once

#include "format_registry.hpp"

namespace ferrowin::imaging::formats {

extern const ImageFormat kPng;
extern const ImageFormat kJpeg;
extern const ImageFormat kGif;
extern const ImageFormat kWebp;
extern const ImageFormat kPnm;
extern const ImageFormat kTiff;
extern const ImageFormat kTga;
extern const ImageFormat kDds;
extern const ImageFormat kBmp;
extern const ImageFormat kIco;
extern const ImageFormat kHdr;
extern const ImageFormat kExr;
extern const ImageFormat kFarbfeld;
extern const ImageFormat kQoi;
extern const ImageFormat kAvif;

}  // namespace ferrowin::imaging::formats
