#pragma once
// What files handed to the window are for: each by its first bytes (a
// double-click, a drop, a second start), or the command a person chose in a
// file manager's menu (xiuling --encrypt / --decrypt).
enum class HandedAction : unsigned char { ByContent = 0, Encrypt = 1, Decrypt = 2 };
