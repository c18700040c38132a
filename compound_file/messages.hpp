#pragma once

// The reader's fixed texts: the report a user reads in the processing log.
namespace kestrin::messages {

inline constexpr char k_data_not_loaded[] = "data not loaded";
inline constexpr char k_stream_not_found[] = "stream not found";
inline constexpr char k_short_read[] = "chybny format souboru: nacteno mene bajtu nez ocekavano";
inline constexpr char k_header_check_failed[] = "chybny format souboru: kontrola hlavičky selhala";
inline constexpr char k_sector_beyond_file[] = "sektor presahuje velikost souboru";
inline constexpr char k_not_rtf[] = "soubor neobsahuje rtf dokument";
inline constexpr char k_cyclic_chain[] = "chybny format souboru: cyklicky retezec sektoru";

}  // namespace kestrin::messages
