// Placeholder; the parsed MP4 file lands here.
#pragma once
namespace lmvod {
class CLmMp4File {
public:
    virtual ~CLmMp4File() = default;
};
}  // namespace lmvod
