#pragma once

// The platform's own fixed texts, for failures that the system reports in no words of its own.
namespace kestrin::platform::messages {

// Windows: an existing output marked read-only is not replaced, as the system's own tools do not.
inline constexpr char k_read_only_output[] = "vystupni soubor je jen pro cteni";
// Windows: CON, NUL, AUX, PRN, COM1 to COM9 and LPT1 to LPT9, with any extension, name devices.
inline constexpr char k_reserved_name[] = "nazev souboru je vyhrazen pro zarizeni";

}  // namespace kestrin::platform::messages
