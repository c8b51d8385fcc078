// Component equality, copies and technology replacement from Python through a small hierarchy:
// top places child twice, child places grand. References have no Python face yet, so the links
// are made on the core components behind the Python objects.
#include <gtest/gtest.h>

#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/hierarchy/component_type.h"
#include "python/module/wrapper.h"
#include "python_helpers.h"

namespace test_component_hierarchy {

using kelvara::PyRef;
using testing_support::take_error;

namespace {

class ComponentHierarchy : public ::testing::Test {
  protected:
    PyRef globals{PyDict_New()};

    void SetUp() override {
        run("import copy, sys, warnings, zentrel\n"
            "from kelvara import extension as e\n"
            "T = e.basic_technology()\n"
            "G = e.basic_technology()\n"
            "with warnings.catch_warnings():\n"
            "    warnings.simplefilter('ignore')\n"
            "    previous_default = e.config.default_technology\n"
            "e.config.default_technology = T\n"
            "grand = e.Component('grand', G)\n"
            "grand.add_terminal(e.Terminal((1, 0), e.Rectangle((0, 0), (1, 1))), add_structure=True)\n"
            "child = e.Component('child', T)\n"
            "child.add_port(e.Port((0, 0), 0, 'Strip'))\n"
            "top = e.Component('top', T)\n");
        place("top", "child");
        place("top", "child");
        place("child", "grand");
    }
    void TearDown() override { run("e.config.default_technology = previous_default\n"); }

    void run(const char* code) {
        PyRef done(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
        ASSERT_TRUE(done) << take_error();
    }
    bool truth(const char* expression) {
        PyRef result(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
        EXPECT_TRUE(result) << take_error();
        return result && PyObject_IsTrue(result.get()) == 1;
    }
    std::shared_ptr<velt::Component> core(const char* name) {
        PyObject* object = PyDict_GetItemString(globals.get(), name);
        EXPECT_TRUE(object && PyObject_TypeCheck(object, &kelvara::component_type)) << name;
        return kelvara::share_of<velt::Component>(object);
    }
    void place(const char* parent, const char* placed) {
        core(parent)->references.push_back(std::make_shared<velt::Reference>(core(placed)));
    }
    // The component placed by reference `index` of `component`.
    static std::shared_ptr<velt::Component> placed(const std::shared_ptr<velt::Component>& component,
                                                   size_t index) {
        return component->references.at(index)->component;
    }
};

TEST_F(ComponentHierarchy, ShallowCopiesShareWhatTheyPlace) {
    run("shallow = copy.copy(top)\nflagged = top.copy(deep=False, copy_technology=True)\n");
    EXPECT_TRUE(truth("shallow == top and shallow is not top and flagged == top"));
    EXPECT_TRUE(truth("shallow.technology is T and flagged.technology is not T"));
    for (const char* name : {"shallow", "flagged"}) {
        auto copied = core(name);
        ASSERT_EQ(copied->references.size(), 2u);
        EXPECT_NE(copied->references[0], core("top")->references[0]);
        EXPECT_EQ(placed(copied, 0), core("child"));
        EXPECT_EQ(placed(copied, 1), core("child"));
    }
    // The shared child is the same, so a change to it leaves the copy equal.
    run("child.name = 'renamed'\n");
    EXPECT_TRUE(truth("shallow == top"));
}

TEST_F(ComponentHierarchy, DeepCopiesCopyEachPlacedComponentOnce) {
    run("memo = {}\ndeep = copy.deepcopy(top, memo)\nplain = top.copy(deep=True)\n");
    EXPECT_TRUE(truth("deep == top and plain == top and memo[id(top)] is deep"));
    EXPECT_TRUE(truth("deep.technology is not T and deep.technology == T and plain.technology is T"));
    auto deep = core("deep");
    ASSERT_EQ(deep->references.size(), 2u);
    auto child_copy = placed(deep, 0);
    EXPECT_NE(child_copy, core("child"));
    EXPECT_EQ(placed(deep, 1), child_copy);
    auto grand_copy = placed(child_copy, 0);
    EXPECT_NE(grand_copy, core("grand"));
    // Technologies are copied once per deep copy: the copies of top and child share one.
    EXPECT_EQ(child_copy->technology, deep->technology);
    EXPECT_NE(grand_copy->technology, core("grand")->technology);
    EXPECT_EQ(placed(core("plain"), 0)->technology, core("top")->technology);
    // The copied grand component reaches Python as one wrapper.
    PyRef first(kelvara::component_to_python(grand_copy));
    PyRef second(kelvara::component_to_python(grand_copy));
    ASSERT_TRUE(first && second) << take_error();
    EXPECT_EQ(first.get(), second.get());

    // Equality looks through the hierarchy: a change two levels down tells top from its copy.
    run("grand.add_terminal(e.Terminal((1, 0), e.Rectangle((2, 0), (3, 1))), add_structure=True)\n");
    EXPECT_TRUE(truth("deep != top and not (deep == top) and plain != top"));
    run("deep_again = copy.deepcopy(top)\n");
    EXPECT_TRUE(truth("deep_again == top"));
}

TEST_F(ComponentHierarchy, FailedDeepCopyOfAPlacedComponentLeavesItsErrorAndDropsTheMemoEntry) {
    run("class Uncopyable:\n"
        "    def __deepcopy__(self, memo):\n"
        "        raise ValueError('no copies')\n"
        "grand.parametric_kwargs = {'bad': Uncopyable()}\n"
        "memo = {}\n"
        "try:\n"
        "    copy.deepcopy(top, memo)\n"
        "    outcome = 'copied'\n"
        "except ValueError as error:\n"
        "    outcome = str(error)\n");
    EXPECT_TRUE(truth("outcome == 'no copies' and id(top) not in memo"));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(ComponentHierarchy, ReplaceTechnologyFollowsReferencesAndComparesByIdentity) {
    // grand holds G, equal to T but another object: it keeps G when only T is replaced.
    run("N = e.Technology('N', '', {}, [], {}, zentrel.Medium())\nresult = top.replace_technology(N, T)\n");
    EXPECT_TRUE(truth("result is top and top.technology is N and child.technology is N"));
    EXPECT_TRUE(truth("G == T and grand.technology is G"));
    run("M = e.Technology('M', '', {}, [], {}, zentrel.Medium())\ntop.replace_technology(new_technology=M)\n");
    EXPECT_TRUE(truth("top.technology is M and child.technology is M and grand.technology is M"));
    // Replacing leaks no reference to the technologies.
    run("before = sys.getrefcount(M)\n"
        "for _ in range(100):\n"
        "    top.replace_technology(M, M)\n"
        "    copy.deepcopy(top)\n"
        "    top.copy(deep=True)\n"
        "after = sys.getrefcount(M)\n");
    EXPECT_TRUE(truth("before == after"));
}

}  // namespace

}  // namespace test_component_hierarchy
