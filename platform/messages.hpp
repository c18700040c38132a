#pragma once

// The platform's own fixed texts, for failures that the system reports in no words of its own.
namespace kestrin::platform::messages {

// Windows: an existing output marked read-only is not replaced, as the system's own tools do not.
inline constexpr char k_read_only_output[] = "vystupni soubor je jen pro cteni";
// Windows: CON, NUL, AUX, PRN, COM1 to COM9 and LPT1 to LPT9, with any extension, name devices.
inline constexpr char k_reserved_name[] = "nazev souboru je vyhrazen pro zarizeni";
// Windows: a name or an argument with half of a UTF-16 surrogate pair is no text at all.
inline constexpr char k_lone_surrogate[] = "nazev obsahuje neuplny znak UTF-16";
// Windows: another program holds the output open without letting it go (a word processor): it
// is not replaced, and the input is kept.
inline constexpr char k_output_in_use[] = "vystupni soubor je otevren v jinem programu";
// Windows: the output was renamed over the earlier one, and then its flush, on a file system
// flushed file by file (FAT, a share), failed: the earlier output is gone.
inline constexpr char k_replaced_not_flushed[] =
    "vystupni soubor byl nahrazen, ale nemusi byt na disku";
// Windows: the last line in a console made for kestrin alone, before it waits for a key.
inline constexpr char k_press_a_key[] = "Okno zavřete stisknutím libovolné klávesy.";

}  // namespace kestrin::platform::messages
