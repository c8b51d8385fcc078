// Runs binding tests inside an embedded interpreter that has the extension module built in.
#include <gtest/gtest.h>

#include "python/module/common.h"

PyMODINIT_FUNC PyInit_extension();

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (PyImport_AppendInittab("kelvara.extension", PyInit_extension) < 0) return 2;
    Py_Initialize();
    int imported = PyRun_SimpleString("import sys\n"
                       "sys.path[:0] = ['" KELVARA_SOURCE_DIR "/python', '" KELVARA_SOURCE_DIR
                       "/stand_ins/zentrel']\n"
                       "import kelvara\n");
    if (imported != 0) return 2;
    int result = RUN_ALL_TESTS();
    Py_FinalizeEx();
    return result;
}
