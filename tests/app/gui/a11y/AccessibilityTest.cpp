// Reads the window as a screen reader does: over AT-SPI, from another process,
// in each state a user meets. Every control a user can reach must be told by
// its name and its kind, each field with its label. run-with-buses.sh gives
// the test its X server and buses; the window is accessible_window
// (AccessibleWindow.cpp).

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

// A string libatspi hands over, freed with it.
std::string Take(gchar* text) {
    std::string taken = text != nullptr ? text : "";
    g_free(text);
    return taken;
}

// One node of the tree as a reader finds it.
struct Node {
    AtspiRole role = ATSPI_ROLE_INVALID;
    std::string name, description;
    bool showing = false, focusable = false;
    bool saysShowing = false;                   // what it says of itself, whatever its parent says
    std::vector<std::string> labels, labelFor;  // the names of what labels it, and of what it labels
    std::optional<double> value, maximum;
    std::vector<Node> children;

    std::string Describe() const {
        return Take(atspi_role_get_name(role)) + " \"" + name + "\"" + (showing ? "" : " (hidden)");
    }
};

Node Read(AtspiAccessible* accessible, bool parentShowing) {
    Node node;
    node.role = atspi_accessible_get_role(accessible, nullptr);
    node.name = Take(atspi_accessible_get_name(accessible, nullptr));
    node.description = Take(atspi_accessible_get_description(accessible, nullptr));
    if (AtspiStateSet* states = atspi_accessible_get_state_set(accessible)) {
        // A child of something hidden is hidden, whatever it says of itself.
        node.saysShowing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        node.showing = parentShowing && node.saysShowing;
        node.focusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
        g_object_unref(states);
    }
    if (GArray* relations = atspi_accessible_get_relation_set(accessible, nullptr)) {
        for (guint i = 0; i < relations->len; ++i) {
            AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
            const AtspiRelationType type = atspi_relation_get_relation_type(relation);
            std::vector<std::string>* names = type == ATSPI_RELATION_LABELLED_BY ? &node.labels
                                              : type == ATSPI_RELATION_LABEL_FOR ? &node.labelFor
                                                                                 : nullptr;
            for (gint t = 0; names != nullptr && t < atspi_relation_get_n_targets(relation); ++t) {
                AtspiAccessible* target = atspi_relation_get_target(relation, t);
                names->push_back(Take(atspi_accessible_get_name(target, nullptr)));
                g_object_unref(target);
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
    }
    if (AtspiValue* value = atspi_accessible_get_value_iface(accessible)) {
        node.value = atspi_value_get_current_value(value, nullptr);
        node.maximum = atspi_value_get_maximum_value(value, nullptr);
        g_object_unref(value);
    }
    const gint count = atspi_accessible_get_child_count(accessible, nullptr);
    for (gint i = 0; i < count; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr)) {
            node.children.push_back(Read(child, node.showing));
            g_object_unref(child);
        }
    }
    return node;
}

// Every node under `node` that `take` takes; `into` says whether to look under one.
template <typename Take, typename Into>
void Collect(const Node& node, std::vector<const Node*>& found, const Take& take, const Into& into) {
    for (const Node& child : node.children) {
        if (take(child)) found.push_back(&child);
        if (into(child)) Collect(child, found, take, into);
    }
}

const Node* Find(const Node& root, AtspiRole role, const std::string& name) {
    std::vector<const Node*> found;
    Collect(
        root, found, [&](const Node& n) { return n.role == role && n.name == name && n.showing; },
        [](const Node&) { return true; });
    return found.empty() ? nullptr : found.front();
}

// The rows, cells and entries of lists, tables and combo boxes: told by their text, not controls of their own.
bool HoldsItems(const Node& node) {
    return node.role == ATSPI_ROLE_LIST || node.role == ATSPI_ROLE_TREE || node.role == ATSPI_ROLE_TREE_TABLE ||
           node.role == ATSPI_ROLE_TABLE || node.role == ATSPI_ROLE_COMBO_BOX;
}

// The window under test, driven through its standard input; its standard output says where it is.
class Window {
public:
    Window() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            testing_support::ExecOrExit({XIULING_ACCESSIBLE_WINDOW_PATH});
        }
        close(in[0]), close(out[1]);
        to_ = in[1], from_ = out[0];
    }
    ~Window() {
        if (pid_ <= 0) return;
        close(to_);  // the window ends when its input does
        int status;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {  // ten seconds on: it will not end by itself
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        close(from_);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    int pid() const { return pid_; }

    // Brings the window into `state` and waits (a minute at most) until it says it is there.
    bool BringTo(const std::string& state) {
        const std::string line = state + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        const std::string wanted = "ready " + state + "\n";
        std::string said;
        while (said.size() < wanted.size()) {
            pollfd ready{from_, POLLIN, 0};
            char byte;
            if (poll(&ready, 1, 60000) != 1 || read(from_, &byte, 1) != 1) return false;
            said += byte;
        }
        return said == wanted;
    }

    // The window's main frame and its other windows, as the reader's registry knows them now.
    std::optional<Node> Read() const {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        std::optional<Node> application;
        const gint count = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint i = 0; i < count && !application; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (app == nullptr) continue;
            if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid_) {
                atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);  // states change between readings
                application = ::Read(app, true);
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        return application;
    }

private:
    int pid_ = -1, to_ = -1, from_ = -1;
};

class ScreenReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr) return;
        atspiReady = atspi_init() >= 0;
    }

    void SetUp() override {
        if (!atspiReady) GTEST_SKIP() << "no display or no session bus: run through run-with-buses.sh";
        window.emplace();
        ASSERT_GT(window->pid(), 0);
    }

    // The tree once the window is in `state` and the registry knows it (a minute at most).
    Node TreeIn(const std::string& state) {
        EXPECT_TRUE(window->BringTo(state)) << "the window did not reach " << state;
        for (int i = 0; i < 600; ++i) {
            if (std::optional<Node> tree = window->Read(); tree && !tree->children.empty()) return *tree;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the window never joined the accessibility bus";
        return {};
    }

    static inline bool atspiReady = false;
    std::optional<Window> window;
};

struct Control {
    AtspiRole role;
    const char* name;
    const char* label = nullptr;  // the caption beside it, whose buddy it is
};

TEST_F(ScreenReader, EveryControlOfEveryPanelIsToldByNameAndKind) {
    const struct {
        const char* state;
        const char* panel;
        std::vector<Control> controls;  // every control a user reaches, and nothing else
    } panels[] = {
        {"login",
         "用户登陆",
         {{ATSPI_ROLE_TEXT, "用户名", "用户名："},
          {ATSPI_ROLE_PASSWORD_TEXT, "口令", "口令："},
          {ATSPI_ROLE_PUSH_BUTTON, "确定"},
          {ATSPI_ROLE_PUSH_BUTTON, "取消"},
          {ATSPI_ROLE_PUSH_BUTTON, "忘记口令…"}}},
        {"users",
         "用户管理",
         {{ATSPI_ROLE_TEXT, "用户基础数", "用户基础数：(一但决定请不要修改)"},
          {ATSPI_ROLE_TEXT, "用户名", "用户名："},
          {ATSPI_ROLE_PASSWORD_TEXT, "口令", "口令："},
          {ATSPI_ROLE_COMBO_BOX, "用户权限", "用户权限"},
          {ATSPI_ROLE_TREE, "用户列表", "用户列表"},
          {ATSPI_ROLE_PUSH_BUTTON, "添加"},
          {ATSPI_ROLE_PUSH_BUTTON, "修改"},
          {ATSPI_ROLE_PUSH_BUTTON, "删除"},
          {ATSPI_ROLE_PUSH_BUTTON, "确定"},
          {ATSPI_ROLE_PUSH_BUTTON, "关闭"}}},
        {"about", "个人说明", {{ATSPI_ROLE_LIST, "个人说明"}}},
        {"help", "软件帮助", {{ATSPI_ROLE_LIST, "软件帮助"}}},
    };
    for (const auto& panel : panels) {
        SCOPED_TRACE(panel.state);
        const Node tree = TreeIn(panel.state);
        const Node* group = Find(tree, ATSPI_ROLE_PANEL, panel.panel);
        ASSERT_NE(group, nullptr) << "no panel named " << panel.panel << " on the screen";

        std::vector<const Node*> reached;  // what a user reaches: what takes the focus, and the text boxes
        Collect(
            *group, reached, [](const Node& n) { return n.showing && (n.focusable || n.role == ATSPI_ROLE_LIST); },
            [](const Node& n) { return !HoldsItems(n); });
        for (const Node* node : reached) {
            const bool expected = std::any_of(panel.controls.begin(), panel.controls.end(), [&](const Control& c) {
                return c.role == node->role && c.name == node->name;
            });
            EXPECT_TRUE(expected) << node->Describe() << " is not one of the panel's controls";
        }
        EXPECT_EQ(reached.size(), panel.controls.size());
        for (const Control& control : panel.controls) {
            const Node* node = Find(*group, control.role, control.name);
            ASSERT_NE(node, nullptr) << Take(atspi_role_get_name(control.role)) << " \"" << control.name << "\" is missing";
            // The caption is the field's buddy: a reader finds one from the other (Qt tells it from the caption's side).
            if (control.label == nullptr) continue;
            const Node* caption = Find(*group, ATSPI_ROLE_LABEL, control.label);
            ASSERT_NE(caption, nullptr) << "no caption " << control.label;
            EXPECT_EQ(caption->labelFor, std::vector<std::string>{control.name}) << caption->Describe();
        }

        // Whatever else shows, captions, rows, cells, is told by its text.
        std::vector<const Node*> shown;
        Collect(
            *group, shown, [](const Node& n) { return n.showing; }, [](const Node&) { return true; });
        for (const Node* node : shown) EXPECT_FALSE(node->name.empty()) << node->Describe() << " has no name";
    }
}

// A hidden panel tells nothing of what is on it: before anyone logs in no
// account and no help line is in the tree at all, whatever it would say of
// itself. Shown, the panel's contents show; hidden again, they go again.
TEST_F(ScreenReader, AHiddenPanelTellsNothingOfWhatIsOnIt) {
    const std::vector<std::string> accounts{"Admin", "张三"};
    const std::vector<std::string> helpLines{"普通用户和没有登陆是一样的", "默认用户名:Admin "};
    const auto named = [](const Node& tree, const std::string& name) {
        std::vector<const Node*> found;
        Collect(
            tree, found, [&](const Node& n) { return n.name == name; }, [](const Node&) { return true; });
        return found;
    };
    const auto expectAbsent = [&](const Node& tree, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            for (const Node* node : named(tree, name)) ADD_FAILURE() << node->Describe() << " is in the tree";
        }
    };
    const auto expectShown = [&](const Node& tree, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const std::vector<const Node*> nodes = named(tree, name);
            ASSERT_FALSE(nodes.empty()) << name << " is not in the tree";
            for (const Node* node : nodes) EXPECT_TRUE(node->showing && node->saysShowing) << node->Describe();
        }
    };
    for (const char* state : {"start", "login", "about"}) {
        SCOPED_TRACE(state);
        const Node tree = TreeIn(state);
        expectAbsent(tree, accounts);
        expectAbsent(tree, helpLines);
    }
    expectShown(TreeIn("help"), helpLines);
    const Node users = TreeIn("users");
    expectShown(users, accounts);
    expectAbsent(users, helpLines);
    SCOPED_TRACE("hidden again");
    const Node again = TreeIn("start");
    expectAbsent(again, accounts);
    expectAbsent(again, helpLines);
}

TEST_F(ScreenReader, EveryMenuAndCommandHasItsName) {
    const Node tree = TreeIn("start");
    std::vector<const Node*> bars, items;
    Collect(
        tree, bars, [](const Node& n) { return n.role == ATSPI_ROLE_MENU_BAR && n.showing; },
        [](const Node&) { return true; });
    ASSERT_EQ(bars.size(), 1u);
    // The menus as they drop down, and their commands: each by its title.
    Collect(
        *bars.front(), items,
        [](const Node& n) { return n.role == ATSPI_ROLE_MENU_ITEM || n.role == ATSPI_ROLE_POPUP_MENU; },
        [](const Node&) { return true; });
    std::vector<std::string> names;
    for (const Node* item : items) names.push_back(Take(atspi_role_get_name(item->role)) + " " + item->name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const char* menu : {"用户", "加密", "帮助"}) expected.push_back(std::string("popup menu ") + menu);
    for (const char* item : {"用户", "用户管理", "用户登陆", "忘记口令…", "注销", "自动注销…", "退出", "加密",
                             "文件加密", "文件解密", "打开并编辑…", "正在编辑的文件", "帮助 ", "个人说明", "软件帮助"})
        expected.push_back(std::string("menu item ") + item);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// The line under the picture is the window's status bar, by its name, and says who is logged in.
TEST_F(ScreenReader, TheStatusLineTellsWhoIsLoggedIn) {
    const std::pair<const char*, const char*> states[] = {
        {"start", "未登陆（普通用户）"},
        {"users", "已登陆：Admin（系统用户）"},
    };
    for (const auto& [state, told] : states) {
        SCOPED_TRACE(state);
        const Node tree = TreeIn(state);
        const Node* line = Find(tree, ATSPI_ROLE_STATUS_BAR, "登陆状态");
        ASSERT_NE(line, nullptr) << "no status bar named 登陆状态";
        EXPECT_NE(Find(*line, ATSPI_ROLE_LABEL, told), nullptr) << "it does not say " << told;
    }
}

TEST_F(ScreenReader, TheProgressBarSaysWhatIsDoneAndHowFar) {
    const Node tree = TreeIn("progress");
    std::vector<const Node*> bars;
    Collect(
        tree, bars, [](const Node& n) { return n.role == ATSPI_ROLE_PROGRESS_BAR && n.showing; },
        [](const Node&) { return true; });
    ASSERT_EQ(bars.size(), 1u);
    const Node& bar = *bars.front();
    const std::string doing = "正在加密 ", file = "/报告.pdf", done = "：已完成 ";
    EXPECT_TRUE(bar.name.starts_with(doing) && bar.name.ends_with(file)) << bar.name;
    EXPECT_EQ(bar.labels, std::vector<std::string>{bar.name});
    ASSERT_TRUE(bar.description.starts_with(bar.name + done) && bar.description.ends_with("%")) << bar.description;
    const std::string percent =
        bar.description.substr(bar.name.size() + done.size(), bar.description.size() - bar.name.size() - done.size() - 1);
    ASSERT_FALSE(percent.empty());
    ASSERT_TRUE(std::all_of(percent.begin(), percent.end(), [](char c) { return c >= '0' && c <= '9'; })) << percent;
    EXPECT_GT(std::stoi(percent), 0);
    EXPECT_LT(std::stoi(percent), 100);  // cancelled long before its end
    ASSERT_TRUE(bar.value && bar.maximum);
    EXPECT_GT(*bar.value, 0);
    EXPECT_LE(*bar.value, *bar.maximum);
    EXPECT_NE(Find(tree, ATSPI_ROLE_PUSH_BUTTON, "取消"), nullptr);
}

}  // namespace
