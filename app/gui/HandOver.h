#pragma once
// What files handed to the window are for: each by its first bytes (a
// double-click, a drop, a second start), or the command a person chose in a
// file manager's menu (xiuling --encrypt / --decrypt). The values are the
// bytes a second start sends (WindowLink), the commands' own (Commands.h).

#include <optional>

#include "Commands.h"

enum class HandedAction : unsigned char {
    ByContent = 0,
    Encrypt = RowOf(CommandId::Encrypt).handOver,
    Decrypt = RowOf(CommandId::Decrypt).handOver,
};

// The command `action` stands for; none: each file by its first bytes.
constexpr std::optional<CommandId> CommandOf(HandedAction action) {
    return HandedCommand(static_cast<unsigned char>(action));
}

// Whether `byte`, as a second start sent it, is an action at all.
constexpr bool IsHandedAction(unsigned char byte) {
    return byte == static_cast<unsigned char>(HandedAction::ByContent) || HandedCommand(byte).has_value();
}
