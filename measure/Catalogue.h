#pragma once

#include <array>
#include <span>

namespace polvek {

inline constexpr int ModelCount = 8;
// The multi-parameter meter: the one model that sends IEEE singles and takes
// both range indexes as separate bytes.
inline constexpr int ModelKR40 = 7;

// What a model measures; decides its poll, its range command and its columns.
enum class ModelKind { Current, Voltage, Power, Multi };

// A catalogue index, as opposed to -1 (no model) or a stray value.
constexpr bool IsModel(int model) { return model >= 0 && model < ModelCount; }

struct ModelInfo {
    const char *name;                           // also the item of ComboBoxType
    ModelKind kind;
    std::array<const char *, 5> captions;       // GroupBox1..5; nullptr where the model hides the frame
    std::span<const char *const> voltageRanges; // ComboBoxU items, index = RangeU; empty when the list is hidden
    std::span<const char *const> currentRanges; // ComboBoxI items, index = RangeI; empty when the list is hidden
};

namespace rangelists {
// Each list in the order of the range index the instrument reports and accepts.
inline constexpr std::array<const char *, 4> Current5mA{"5 mA", "10 mA", "20 mA", "50 mA"};
inline constexpr std::array<const char *, 4> Current50mA{"50 mA", "100 mA", "200 mA", "500 mA"};
inline constexpr std::array<const char *, 4> Current1A{"1 A", "2,5 A", "5 A", "10 A"};
inline constexpr std::array<const char *, 12> CurrentKR40{"2 mA", "5 mA", "10 mA", "20 mA", "50 mA", "100 mA",
                                                          "200 mA", "500 mA", "1 A", "2 A", "5 A", "10 A"};
inline constexpr std::array<const char *, 4> Voltage7V5{"7,5 V", "15 V", "30 V", "60 V"};
inline constexpr std::array<const char *, 4> Voltage75V{"75 V", "150 V", "300 V", "600 V"};
inline constexpr std::array<const char *, 6> Voltage30V{"30 V", "75 V", "150 V", "300 V", "450 V", "600 V"};
inline constexpr std::array<const char *, 11> VoltageKR40{"1 V", "3 V", "7,5 V", "15 V", "30 V", "75 V",
                                                          "150 V", "300 V", "450 V", "700 V", "1000 V"};
} // namespace rangelists

// One row per model, index = DeviceType (the order of ComboBoxType).
inline constexpr std::array<ModelInfo, ModelCount> DeviceCatalogue{{
    {"KR-11", ModelKind::Current, {"I", nullptr, nullptr, nullptr, nullptr}, {}, rangelists::Current5mA},
    {"KR-12", ModelKind::Current, {"I", nullptr, nullptr, nullptr, nullptr}, {}, rangelists::Current50mA},
    {"KR-13", ModelKind::Current, {"I", nullptr, nullptr, nullptr, nullptr}, {}, rangelists::Current1A},
    {"KR-21", ModelKind::Voltage, {"U", nullptr, nullptr, nullptr, nullptr}, rangelists::Voltage7V5, {}},
    {"KR-22", ModelKind::Voltage, {"U", nullptr, nullptr, nullptr, nullptr}, rangelists::Voltage75V, {}},
    {"KR-31", ModelKind::Power, {"P", "U", "I", nullptr, nullptr}, rangelists::Voltage30V, rangelists::Current50mA},
    {"KR-32", ModelKind::Power, {"P", "U", "I", nullptr, nullptr}, rangelists::Voltage30V, rangelists::Current1A},
    {"KR-40", ModelKind::Multi, {"P", "U", "I", "F", "Cos()"}, rangelists::VoltageKR40, rangelists::CurrentKR40},
}};

// The window's range lists before any model is known (Cyrillic units).
inline constexpr std::array<const char *, 4> StartupVoltageRanges{"7.5 В", "15 В", "30 В", "60 В"};
inline constexpr int StartupVoltageIndex = 3;
inline constexpr std::array<const char *, 4> StartupCurrentRanges{"5 мА", "10 мА", "20 мА", "50 мА"};
inline constexpr int StartupCurrentIndex = 3;

} // namespace polvek
