#pragma once

// The converter's own fixed texts for the processing log.
namespace kestrin::messages {

inline constexpr char k_start_label[] = "Začátek";
inline constexpr char k_end_label[] = "Konec";
inline constexpr char k_version[] = KESTRIN_VERSION;  // the project's version, from the build
inline constexpr char k_output_is_input[] = "vystupni soubor je totozny se vstupnim";
inline constexpr char k_out_of_memory[] = "nedostatek pameti";
inline constexpr char k_output_is_log[] = "vystupni soubor je soubor protokolu";
inline constexpr char k_output_taken[] = "vystupni soubor uz byl zapsan pro jiny vstup";
inline constexpr char k_input_changed[] = "vstupni soubor se behem zpracovani zmenil";
// Files that a run ended hard left, found by a later run in a folder it lists or writes to.
inline constexpr char k_leftover_input[] =
    "odlozeny vstup z prerusene prace, jeho vystup je hotovy";
inline constexpr char k_leftover_output[] = "nedokonceny vystup z prerusene prace";
inline constexpr char k_leftover_complete[] = "hotovy vystup z prerusene prace";
// After the reason of an input that was not deleted, where it could not go back under its name.
inline constexpr char k_kept_as[] = "ponechan jako {}";
// On standard error, with the --protocol text, before anything is written.
inline constexpr char k_log_over_input[] = "protokol by prepsal vstupni soubor: {}";
inline constexpr char k_log_over_output[] = "protokol by prepsal vystupni soubor: {}";
inline constexpr char k_log_over_document[] = "protokol by prepsal dokument rtf: {}";
// On a terminal's standard error only. The status line while the run works: inputs done of all
// (percent), failures so far, bytes written, inputs a second, the time left; and the window title.
inline constexpr char k_status_failed[] = "selhalo: {}";
inline constexpr char k_status_left[] = "zbývá {}";
inline constexpr char k_status_title[] = "kestrin: {} %";
// The summary when the run ends: the time, the counts, the bytes written; with --remove the
// inputs deleted and those kept because they changed.
inline constexpr char k_summary_done[] = "Hotovo za {}. Převedeno: {}, selhalo: {}, zapsáno {}.";
inline constexpr char k_summary_done_removed[] =
    "Hotovo za {}. Převedeno: {}, selhalo: {}, smazáno: {}, ponecháno (změněné): {}, zapsáno {}.";
inline constexpr char k_summary_interrupted[] =
    "Přerušeno po {}, zpracováno {} z {}. Převedeno: {}, selhalo: {}, zapsáno {}.";
inline constexpr char k_summary_interrupted_removed[] =
    "Přerušeno po {}, zpracováno {} z {}. Převedeno: {}, selhalo: {}, smazáno: {}, ponecháno "
    "(změněné): {}, zapsáno {}.";
// Where the failures are: the log, and how many of its lines are neither banners nor successes.
inline constexpr char k_summary_failures[] = "Řádky se selháním v protokolu {}: {}.";
inline constexpr char k_summary_standard_output[] = "na standardním výstupu";

}  // namespace kestrin::messages
