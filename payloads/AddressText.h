#pragma once

// Reading server addresses that a user typed, and the device address the
// control replies show a user.

#include <wx/string.h>

#include <cstdint>

// The port given to an address without one.
constexpr int kDefaultServerPort = 7575;

// Splits "host:port", "[ipv6]:port", a bare host or a bare IPv6 address into
// host and port. The text is trimmed at both ends; the host part is not
// trimmed again. Without a port the port is 7575. The port text is read as
// strtol does (leading white space and a sign allowed, the number ends at the
// first non-digit) and is not range-checked; a port text that holds no number
// at all, or a number outside the signed 32-bit range, gives port 0, which no
// caller accepts as a server port.
void splitHostPort(const wxString& text, wxString& host, int& port);

// True for a server address that a user may add to the manual server list:
// a host name or IPv4 address with an optional port ("host", "host:port"), a
// bare IPv6 address (it gets port 7575), or an IPv6 address in square
// brackets with an optional port ("[v6]", "[v6]:port"); an IPv6 address may
// name its zone ("fe80::1%eth0"). A port is decimal digits only, 1 to 65535.
// Nothing else is allowed: no white space anywhere (the caller trims), no
// empty host, no sign or trailing text after the port, no host name made of
// digits and dots that is not an IPv4 address. For such a text
// splitHostPort gives the host and port that the manual server list reads
// back from the entry it stores.
bool isServerAddress(const wxString& text);

// A peer's numeric address as a server address of the manual list takes
// it: an IPv4 address that came over an IPv6 socket ("::ffff:a.b.c.d") as
// itself, an IPv6 address in square brackets, anything else unchanged.
wxString manualListHost(const wxString& numericAddress);

// True for a Rendalo rendezvous address: 21 to 29 characters, no ":" and no
// ".", and exactly one "-" (the identifier and the PIN).
bool isRendaloAddress(const wxString& text);

// Reads a rendezvous address: the text before the "-" as a 128-bit Base58
// number into `id`, the text after it as a 32-bit one into `pin`, each most
// significant byte first. False (outputs untouched) when the text is no
// rendezvous address or a part holds a character outside the Base58
// alphabet or a value too large for its width.
bool parseRendaloAddress(const wxString& text, uint8_t id[16], uint8_t pin[4]);

// A device as the control replies name it and the address parser reads it
// back: "<host name>.<address>"; or, when the server reported no host name
// or one that a request could not carry as it stands, connection id * 2^32
// + address as one decimal number. A host name cannot be carried when the
// replies would write it out (a control character or a backslash, a comma,
// which ends the address in a request, or a parenthesis, which ends it on a
// line of LIST), or when it is longer than 255 bytes (the replies' most). So the address a reply shows is always
// one a request can name the device by.
wxString deviceAddressText(const wxString& hostname, uint16_t connectionId, uint32_t address);
// Whether a server's devices are shown with the host name (as above).
bool hostNameNamesDevices(const wxString& hostname);
