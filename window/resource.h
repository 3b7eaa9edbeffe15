#pragma once
// Ids of the program's resources (res/resources.cmake embeds them).
#include <string_view>

inline constexpr int IDR_MAINFRAME = 128;     // icon
inline constexpr int IDB_START_ACTIVE = 148;  // start button, pressed or under the pointer
inline constexpr int IDB_START = 149;         // start button otherwise
inline constexpr int IDB_CLOSE_ACTIVE = 150;  // close button, pressed or under the pointer
inline constexpr int IDB_CLOSE = 151;         // close button otherwise
inline constexpr int IDB_BACKGROUND = 155;    // background picture and window outline
inline constexpr int IDR_PNG_PROGRESS_FILL = 10001;
inline constexpr int IDR_PNG_PROGRESS_TRACK = 10002;

// The program's own resource type of the PNG pictures.
inline constexpr std::string_view kPngResourceType = "RCPNG";
