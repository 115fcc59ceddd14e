// Key pairs and signatures made by the real minisign tool, as a release
// would sign an update.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "encoding/base64.hpp"
#include "ferrowin/testing/child_process.hpp"
#include "ferrowin/testing/files.hpp"

namespace ferrowin::test {

inline std::string base64_of_file(const fs::path& path) { return app::base64_encode(read_bytes(path)); }

// Runs minisign in `dir` and fails the test when it does not succeed.
inline void minisign(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "minisign");
    ChildProcess child({.argv = args, .out = dir / "minisign.out", .err = dir / "minisign.err"});
    ASSERT_TRUE(child.started()) << "minisign not found";
    ASSERT_EQ(child.wait_for_exit(), 0) << child.err();
}

// A minisign key pair without a password, in `dir`.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
    // The public key setting: the Base64 of the public key file.
    std::string public_setting() const { return base64_of_file(public_file); }
};

inline KeyPair make_keys(const fs::path& dir, std::string_view name) {
    KeyPair pair{dir / fmt::format("{}.pub", name), dir / fmt::format("{}.key", name)};
    minisign(dir, {"-G", "-f", "-W", "-p", pair.public_file.string(), "-s", pair.secret_file.string()});
    return pair;
}

// The Base64 of a minisign signature file over `file`, with a fixed trusted
// comment; `legacy` signs the bytes themselves instead of their hash.
inline std::string sign(const KeyPair& pair, const fs::path& file, bool legacy = false) {
    const fs::path signature = file.string() + ".minisig";
    std::vector<std::string> args = {
        "-S", "-s", pair.secret_file.string(), "-m", file.string(), "-x", signature.string(), "-t", "ondravel 0.6.0"};
    if (legacy) args.push_back("-l");
    minisign(file.parent_path(), args);
    return base64_of_file(signature);
}

}  // namespace ferrowin::test
