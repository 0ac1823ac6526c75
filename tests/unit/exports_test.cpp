// The exported interface as a whole: the header declares every export of
// the module-definition file, the shared object exports exactly those names,
// and the ordinals run 1 to 110 without a gap.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pexavowin.h"

namespace {

// Pairs an export's name with its address. Casting every address to one plain function pointer
// type lets a single array hold exports of any signature.
struct Declared {
    const char* name;
    void (*address)();
};

// Taking each address makes the build fail for any name the header lacks.
#define EXPORT(f) Declared{#f, reinterpret_cast<void (*)()>(&f)}
// The tests use this table only as a set of names, so its order is never checked. A name entered
// twice is caught by HeaderDeclaresExactlyTheDefNames.
const Declared Header[] = {
    EXPORT(WUGetDllVersion),
    EXPORT(WUInitTestBoard),
    EXPORT(WUInitDevice),
    EXPORT(WUInitDeviceFN),
    EXPORT(WUGetTestBoardCount),
    EXPORT(WUGetDeviceCount),
    EXPORT(WUOfflineTestBoard),
    EXPORT(WUOfflineDevice),
    EXPORT(WUGeneral_GetVersion),
    EXPORT(WUGeneral_ResetTestBoard),
    EXPORT(WUGeneral_ReadVcc),
    EXPORT(WUGeneral_NumberDisplay),
    EXPORT(WUGeneral_LEDControl),
    EXPORT(WUGeneral_SwitchCSFPMode),
    EXPORT(WUGeneral_BoxSNRead),
    EXPORT(WUGeneral_BoxExternalSNRead),
    EXPORT(WUGeneral_BoxExternalSNWrite),
    EXPORT(WUGeneral_GetMCUDeviceID),
    EXPORT(WUGeneral_GetMCUSN),
    EXPORT(WUGeneral_GetFWVersion),
    EXPORT(WUWUGeneral_GetBLVersion),
    EXPORT(WUGerneral_ReadVcc_1),
    EXPORT(WUGerneral_ReadVcc_3),
    EXPORT(WUGerneral_ReadVcc_5),
    EXPORT(WUGeneral_SFPJackMode),
    EXPORT(WUPin_Read_SFP_In),
    EXPORT(WUPin_Read_XFP_In),
    EXPORT(WUPin_Read_QSFP_In),
    EXPORT(WUPin_Read_Module_In),
    EXPORT(WUPin_Read_Tx_Fault),
    EXPORT(WUPin_Read_Rx_LOS),
    EXPORT(WUPin_Read_IntL),
    EXPORT(WUPin_Read_Interrupt),
    EXPORT(WUPin_Read_Mod_NR),
    EXPORT(WUPin_Low_Speed_Read),
    EXPORT(WUPin_Control_Tx_Dis),
    EXPORT(WUPin_Control_LPMode),
    EXPORT(WUPin_Control_P_Down),
    EXPORT(WUPin_Control_RS0),
    EXPORT(WUPin_Control_ModSelL),
    EXPORT(WUPin_Control_Mod_DeSel),
    EXPORT(WUPin_Low_Speed_Control),
    EXPORT(WUISP_EnableInterface),
    EXPORT(WUISP_DisableInterface),
    EXPORT(WUISP_ReadDeviceID),
    EXPORT(WUISP_EraseDevice),
    EXPORT(WUISP_ReadCalibrationBytes),
    EXPORT(WUISP_WriteLockBits),
    EXPORT(WUISP_ReadLockBits),
    EXPORT(WUISP_WriteExtendedFuseByte),
    EXPORT(WUISP_ReadExtendedFuseByte),
    EXPORT(WUISP_WriteHighFuseByte),
    EXPORT(WUISP_ReadHighFuseByte),
    EXPORT(WUISP_WriteFuseByte),
    EXPORT(WUISP_ReadFuseByte),
    EXPORT(WUISP_WriteFlashWords),
    EXPORT(WUISP_ReadFlashWords),
    EXPORT(WUISP_WriteEEPROMBytes),
    EXPORT(WUISP_ReadEEPROMBytes),
    EXPORT(WUI2C_ReadArray),
    EXPORT(WUI2C_WriteArray),
    EXPORT(WUI2C_ReadArray_OPT1),
    EXPORT(WUI2C_WriteArray_OPT1),
    EXPORT(WUI2C_ReadArray_CurrentAddr),
    EXPORT(WUC2_EnableInterface),
    EXPORT(WUC2_DisableInterface),
    EXPORT(WUC2_ReadDeviceID),
    EXPORT(WUC2_EraseFlashPage),
    EXPORT(WUC2_EraseDevice),
    EXPORT(WUC2_WriteSFRReg),
    EXPORT(WUC2_ReadSFRReg),
    EXPORT(WUC2_WriteFlash),
    EXPORT(WUC2_ReadFlash),
    EXPORT(WUC2_WriteAddress),
    EXPORT(WUC2_ReadAddress),
    EXPORT(WUC2_WriteData),
    EXPORT(WUC2_ReadData),
    EXPORT(WUPDI_ReadDeviceID),
    EXPORT(WUPDI_EraseDevice),
    EXPORT(WUPDI_WriteLockBits),
    EXPORT(WUPDI_ReadLockBits),
    EXPORT(WUPDI_WriteFuseBits),
    EXPORT(WUPDI_ReadFuseBits),
    EXPORT(WUPDI_WriteFlashBytes),
    EXPORT(WUPDI_ReadFlashBytes),
    EXPORT(WUPDI_WriteEEPROMBytes),
    EXPORT(WUPDI_ReadEEPROMBytes),
    EXPORT(WUMCU_Read_Register),
    EXPORT(WUMCU_Write_Register),
    EXPORT(WUMCU_Set_Register),
    EXPORT(WUMCU_Clear_Register),
    EXPORT(WUBL_ReadDeviceID),
    EXPORT(WUBL_EraseDevice),
    EXPORT(WUBL_EraseFlash),
    EXPORT(WUBL_WriteFlashBytes),
    EXPORT(WUBL_WriteEEPROMBytes),
    EXPORT(WUBL_ReadFlashBytes),
    EXPORT(WUBL_ReadEEPROMBytes),
    EXPORT(WUBL_Run),
    EXPORT(WUBL_RunFW),
    EXPORT(WUInternal_SetResetFlag),
    EXPORT(WUInternal_BoxSNWrite),
    EXPORT(WULegacy_Internal_SetResetFlag),
    EXPORT(WUFW_ReadDeviceID),
    EXPORT(WUFW_EraseDevice),
    EXPORT(WUFW_EraseFlash),
    EXPORT(WUFW_WriteFlashBytes),
    EXPORT(WUFW_WriteEEPROMBytes),
    EXPORT(WUFW_ReadFlashBytes),
    EXPORT(WUFW_ReadEEPROMBytes),
};
#undef EXPORT

// One export line of the module-definition file: the name, and the number written after '@'.
struct DefEntry {
    std::string name;
    int ordinal;
};

// Reads the file named by PEXAVO_EXPORT_LIST and keeps its entries in file order. If the file
// cannot be opened, the failure is only recorded and the list comes back empty, which then fails
// every size assertion that follows.
std::vector<DefEntry> readDef() {
    const std::filesystem::path path = PEXAVO_EXPORT_LIST;
    std::ifstream def(path);
    EXPECT_TRUE(def.good()) << path;
    std::vector<DefEntry> entries;
    // Export lines read "  <name> @<ordinal>".
    for (std::string text; std::getline(def, text);) {
        std::istringstream fields(text);
        std::string name, ordinal;
        // Only indented lines can be exports. A line starting in the first column, such as a
        // keyword line, is skipped, and so is an empty line.
        if (text.empty() || (text[0] != ' ' && text[0] != '\t')) continue;
        // The first two fields must be a name starting with WU and an ordinal of '@' plus at least
        // one character; any other line is ignored. For example, "  WUInitDevice @3" gives
        // {"WUInitDevice", 3}. A non-numeric ordinal such as "@x" makes std::stoi throw, which
        // ends the test with an exception.
        if (!(fields >> name >> ordinal) || name.rfind("WU", 0) != 0 || ordinal.size() < 2 || ordinal[0] != '@')
            continue;
        entries.push_back({name, std::stoi(ordinal.substr(1))});
    }
    return entries;
}

// dladdr on the address of an export gives the path of the object that really holds that function
// in this process. That path is what nm and dlopen then inspect. It is empty when dladdr finds no
// name.
std::string libraryPath() {
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&WUGetDllVersion), &info), 0);
    return info.dli_fname != nullptr ? info.dli_fname : "";
}

// Collects the defined dynamic symbols that nm prints for the library, one per output line. The
// path is quoted so that blanks in it reach nm intact.
std::set<std::string> definedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    // Using pclose as the deleter closes the pipe and reaps nm on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return names;
    char text[512];
    while (std::fgets(text, sizeof text, pipe.get()) != nullptr) {
        // "<address> <type> <name>"
        std::string entry(text);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
        // The name is the text after the last blank, whatever the address and type columns hold. A
        // line without a blank is dropped.
        const auto blank = entry.rfind(' ');
        if (blank != std::string::npos) names.insert(entry.substr(blank + 1));
    }
    return names;
}

// Entry i (counting from 0) must carry ordinal i + 1; for example, the fifth line must say @5. A
// gap, a duplicate or a swap fails at the first entry it displaces, and the message names that
// entry.
TEST(Exports, OrdinalsRunOneToOneHundredTenInTheFileOrder) {
    const auto def = readDef();
    // ASSERT stops the test here, so the loop never indexes past a short list.
    ASSERT_EQ(def.size(), 110u);
    for (std::size_t i = 0; i < def.size(); ++i) EXPECT_EQ(def[i].ordinal, static_cast<int>(i + 1)) << def[i].name;
}

// The table numbers the exports by groups: device management, General, Pin,
// ISP, I2C, C2, PDI, MCU, BL, Internal and Legacy, FW.
int groupOf(const std::string& name) {
    // The misspelled prefixes match export names as they stand and count as group 1 with
    // WUGeneral_. Internal and Legacy share group 9, so they may interleave. A name with no listed
    // prefix, such as the device-management calls, gets 0.
    static const std::pair<const char*, int> prefixes[] = {
        {"WUGeneral_", 1}, {"WUWUGeneral_", 1}, {"WUGerneral_", 1}, {"WUPin_", 2},  {"WUISP_", 3},
        {"WUI2C_", 4},     {"WUC2_", 5},        {"WUPDI_", 6},      {"WUMCU_", 7}, {"WUBL_", 8},
        {"WUInternal_", 9}, {"WULegacy_", 9},   {"WUFW_", 10},
    };
    // The first prefix that starts the name decides its group. None of the prefixes is a prefix of
    // another, so the order of the table does not change any result.
    for (const auto& [prefix, group] : prefixes)
        if (name.rfind(prefix, 0) == 0) return group;
    return 0;
}

TEST(Exports, OrdinalsFollowTheGroupOrderWithTheDeviceManagementFirst) {
    const auto def = readDef();
    ASSERT_EQ(def.size(), 110u);
    const char* const management[] = {"WUGetDllVersion",     "WUInitTestBoard",  "WUInitDevice",
                                      "WUInitDeviceFN",      "WUGetTestBoardCount", "WUGetDeviceCount",
                                      "WUOfflineTestBoard",  "WUOfflineDevice"};
    // The first eight entries must be exactly these names, in this order.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(def[i].name, management[i]);
    // Group numbers may not fall along the file. For example, a WUPin_ entry (2) after a WUISP_
    // entry (3) fails. Equal neighbours are allowed, so order within a group is free.
    for (std::size_t i = 1; i < def.size(); ++i)
        EXPECT_LE(groupOf(def[i - 1].name), groupOf(def[i].name)) << def[i - 1].name << " before " << def[i].name;
}

TEST(Exports, HeaderDeclaresExactlyTheDefNames) {
    std::set<std::string> declared;
    // insert returns false for a name already present, which reports a duplicate before the sets
    // are compared.
    for (const Declared& d : Header) EXPECT_TRUE(declared.insert(d.name).second) << "twice: " << d.name;
    std::set<std::string> listed;
    for (const DefEntry& e : readDef()) EXPECT_TRUE(listed.insert(e.name).second) << "twice: " << e.name;
    // Set equality fails both for a declared name missing from the file and for a listed name the
    // header lacks.
    EXPECT_EQ(declared, listed);
}

// The defined dynamic symbols must equal the listed names exactly. Any extra exported symbol,
// helpers included, fails as well as any missing one.
TEST(Exports, SharedObjectExportsExactlyTheDefNames) {
    const std::string library = libraryPath();
    ASSERT_FALSE(library.empty());
    std::set<std::string> listed;
    for (const DefEntry& e : readDef()) listed.insert(e.name);
    EXPECT_EQ(definedDynamicSymbols(library), listed);

    // And each name resolves by name, as clients bind it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD only returns the library already loaded into the test and never loads another
    // copy. A null handle means nothing is loaded under that path.
    ASSERT_NE(handle, nullptr) << dlerror();
    // Every header name must also resolve through dlsym, not just appear in nm's listing.
    for (const Declared& d : Header) EXPECT_NE(dlsym(handle, d.name), nullptr) << d.name;
    // Drops the reference that dlopen took. The library stays loaded because the test itself links
    // it.
    dlclose(handle);
}

}  // namespace
