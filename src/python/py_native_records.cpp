// Value records of PyNative in kvx streams and the JSON store (placeholder until the value
// encoders land).
#include "python/py_native.h"

namespace kelvara {

bool PyNative::write(velt::ByteBuffer&, velt::KvxStream&, velt::ErrorHandler& error) const {
    error.error("Serialization of Python values is not available yet.");
    return false;
}

std::shared_ptr<velt::Native> PyNative::read(velt::KvxStream&, velt::ErrorHandler& error) const {
    error.error("Serialization of Python values is not available yet.");
    return nullptr;
}

bool PyNative::to_json(nlohmann::json&, velt::Store&, velt::ErrorHandler& error) const {
    error.error("Serialization of Python values is not available yet.");
    return false;
}

std::shared_ptr<velt::Native> PyNative::from_json(const nlohmann::json&, velt::Store&,
                                                  velt::ErrorHandler& error) const {
    error.error("Serialization of Python values is not available yet.");
    return nullptr;
}

}  // namespace kelvara
