#pragma once

// The converter's own fixed texts for the processing log.
namespace kestrin::messages {

inline constexpr char k_start_label[] = "Začátek";
inline constexpr char k_end_label[] = "Konec";
inline constexpr char k_version[] = KESTRIN_VERSION;  // the project's version, from the build
inline constexpr char k_output_is_input[] = "vystupni soubor je totozny se vstupnim";
inline constexpr char k_out_of_memory[] = "nedostatek pameti";

}  // namespace kestrin::messages
