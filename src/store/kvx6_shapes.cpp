// Legacy records of paths, planar and 3D structures and ports.
#include "store/kvx6_stream.h"

namespace velt {

std::shared_ptr<Structure> Kvx6Stream::read_structure(ErrorHandler& error) {
    kvx6_unsupported("Structure", error);
    return nullptr;
}

std::shared_ptr<Path> Kvx6Stream::read_path(ErrorHandler& error) {
    kvx6_unsupported("Path", error);
    return nullptr;
}

std::shared_ptr<Structure3D> Kvx6Stream::read_structure3d(ErrorHandler& error) {
    kvx6_unsupported("Structure3D", error);
    return nullptr;
}

std::shared_ptr<Port> Kvx6Stream::read_port(ErrorHandler& error) {
    kvx6_unsupported("Port", error);
    return nullptr;
}

std::shared_ptr<Port3D> Kvx6Stream::read_port3d(ErrorHandler& error) {
    kvx6_unsupported("Port3D", error);
    return nullptr;
}

std::shared_ptr<Expression> Kvx6Stream::read_expression(ErrorHandler& error) {
    kvx6_unsupported("Expression", error);
    return nullptr;
}

std::shared_ptr<PathInterpolator> Kvx6Stream::read_path_interpolator(ErrorHandler& error) {
    kvx6_unsupported("PathInterpolator", error);
    return nullptr;
}

std::shared_ptr<PathSection> Kvx6Stream::read_path_section(ErrorHandler& error) {
    kvx6_unsupported("PathSection", error);
    return nullptr;
}

}  // namespace velt
