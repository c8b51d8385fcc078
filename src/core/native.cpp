#include "core/native.h"

#include "core/config.h"
#include "core/properties.h"
#include "store/kvx_stream.h"

namespace velt {

namespace {
constexpr uint8_t native_version = 0;
}

void Native::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Native>& value,
                       ErrorHandler& error) {
    // A value that cannot be written leaves the host's exception pending for the caller.
    stream.write_base(out, *value, native_version, error);
    value->write(out, stream, error);
}

std::shared_ptr<Native> Native::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> ignored;
    if (!stream.read_base(NativeTag, native_version, ignored, error)) return nullptr;
    if (!config.native_prototype) {
        error.error("Native values cannot be read before the module is initialized.");
        return nullptr;
    }
    return config.native_prototype->read(stream, error);
}

}  // namespace velt
