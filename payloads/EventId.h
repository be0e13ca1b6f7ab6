#pragma once

// Numbering of the application-wide event bus. Every bus event is a
// wxThreadEvent of type wxEVT_THREAD whose id is one of these values. The
// numbers are an external interface (the "EVT" control request posts by
// number), so they never change. The comment after each id names the one
// argument the event carries.

enum class EventId : int
{
    PerformPortPowerControl = 1, // PortPowerControlPayload
    PerformCustomDeviceEvent = 2, // AddressConnIdStringPayload (custom event text)
    SetConfigEntry = 3, // AddressConnIdStringPayload (configuration entry)
    DebugFinished = 4, // none
    ToggleDebugMode = 5, // none
    SetDriverDebugLevel = 6, // SetDebugLevelPayload
    SetServerDebugLevel = 7, // SetDebugLevelPayload
    StatusMessage = 8, // string: status text
    AutoFindOff = 10, // none
    ServerFound = 12, // LookupStateChangePayload
    RefreshLookups = 13, // none
    ConnectionStateChanged = 14, // ConnectionEvent
    DeviceInfo = 15, // DeviceEvent
    PerformUseDevice = 16, // QualifiedAddressPayload
    PerformStopUsingDevice = 17, // QualifiedAddressPayload
    PerformRenameServer = 18, // RenameServerPayload
    LookupStateControl = 20, // LookupStateControlEvent
    AddManualHub = 21, // HostPortPayload
    RemoveManualHub = 22, // HostPortPayload
    AddRendaloHub = 23, // StringPayload (rendezvous address)
    RemoveRendaloHub = 24, // StringPayload (rendezvous address)
    PerformSetDeviceNickname = 25, // SetDeviceNicknamePayload
    SetDeviceNickname = 26, // AddressConnIdStringPayload (nickname)
    DisplayCoalescableMessageBox = 27, // MessageBoxEvent
    DisplaySingleMessageBox = 28, // MessageBoxEvent
    AppExitRequest = 29, // AppExitRequestPayload
    CloseConnection = 31, // integer: connection id, -1 = every connection
    ShutdownConnectionManager = 32, // none
    AllConnectionsClosed = 33, // none
    ShutdownApplication = 34, // none
    ShutdownClientDriver = 35, // none
    ShowUserInterface = 37, // none
    ServerConfigChanged = 38, // ServerConfigChangedEvent
    LogItemAdded = 39, // LogItemEvent
    ClearLog = 42, // none
    LogCleared = 43, // none
    BindAck = 45, // BindAckEvent
    UnbindAck = 46, // UnbindAckEvent
    ToggleAutoFind = 47, // none
    ToggleAutoUseAll = 48, // none
    ToggleAutoUseHub = 49, // ToggleAutoUsePayload
    ToggleAutoUseDevicePort = 50, // ToggleAutoUsePayload
    ToggleAutoUseDevice = 51, // ToggleAutoUsePayload
    ToggleAutoUsePort = 52, // ToggleAutoUsePayload
    AutoUseDevicePortRequest = 53, // QualifiedAddressPayload
    AutoUseDeviceRequest = 54, // QualifiedAddressPayload
    AutoUseHubRequest = 55, // string: server name
    AutoUsePortRequest = 56, // QualifiedAddressPayload
    UseDevice = 57, // QualifiedAddressPayload
    StopUsingDevice = 58, // QualifiedAddressPayload
    ToggleReverseLookup = 59, // none
    ToggleSSLReverseLookup = 60, // none
    CloseAllConnections = 61, // none
    CustomCommand = 62, // StringPayload (command text)
    DriverCommand = 63, // string: driver command text
    PerformStartServerAdmin = 64, // integer: connection id
    StartServerAdminReply = 65, // StartServerAdminPayload
    PerformEncryptedRequest = 66, // EncryptedRequest
    RemoteExecResponse = 67, // RemoteExecResponse
    PerformEncryptedRequestAlt = 70, // EncryptedRequest
    BindPending = 71, // QualifiedAddressPayload
    IgnoreDevice = 72, // IgnoreDevicePayload
    PerformIgnoreDevice = 73, // IgnoreDevicePayload
    PerformAddReverseClient = 74, // ReversePayload
    PerformRemoveReverseClient = 75, // ReversePayload
    PerformListReverseClients = 76, // StringPayload (server serial)
    ListReverseClientsAck = 77, // ListReverseClientsAckPayload
    TraceMessages = 78, // string: trace switch text
    RequestDevicePassword = 79, // RequestDevicePasswordPayload
    PerformUseDeviceWithPassword = 80, // AddressConnIdStringPayload (password)
    SetPresavedPassword = 81, // AddressConnIdStringPayload (password)
    SynchronousGetPassword = 82, // GetPasswordPayload
    CustomDeviceEvent = 83, // AddressConnIdStringPayload (custom event text)
    PerformRenameServerByHostnamePort = 84, // RenameServerByHostnamePortEvent
    ClearAutoUse = 85, // ClearAutoUsePayload
    StopUsingAll = 86, // StringPayload (server selection)
    StopUsingAllLocal = 87, // none
    PortPowerCycle = 88, // QualifiedAddressPayload
    InstallService = 89, // none
    IPCRequest = 90, // IPCRequestPayload
    CreateProtocolHandler = 91, // integer: connection id
    RendaloConnectionAvailable = 93, // RendaloRendezvousConnectionAvailablePayload
    PerformToggleRendalo = 94, // ToggleRendaloPayload
    ManualLookup = 95, // none
    PerformRequest78 = 101, // AddressConnIdStringPayload
    Text79 = 102, // string: reply text
    PerformRequest80 = 103, // AddressConnIdStringPayload
    SerialDeviceAdded = 104, // OSDeviceAddedPayload
    SerialDeviceBound = 105, // OsDeviceBoundEventPayload
    PerformAddressRequest81 = 106, // AddressConnIdStringPayload
    AddressTimeReply82 = 107, // QuafliedAddressTimePayload
    IgnoreNewServers = 108, // none
    AcceptNewServers = 109, // none
    PerformClaimPort = 110, // QualifiedAddressPayload
    PerformReleasePort = 111, // QualifiedAddressPayload
    VideoDeviceAdded = 112, // OSDeviceAddedPayload
    VideoDeviceBound = 113, // OsDeviceBoundEventPayload
    OsDeviceAddedA = 114, // OSDeviceAddedPayload
    OsDeviceBoundA = 115, // OsDeviceBoundEventPayload
    OsDeviceAddedB = 117, // OSDeviceAddedPayload
    OsDeviceBoundB = 118, // OsDeviceBoundEventPayload
    PortPowerControlAck = 126, // PortPowerControlAckPayload
    OsDeviceAddedC = 128, // OSDeviceAddedPayload
    OsDeviceBoundC = 129, // OsDeviceBoundEventPayload
    SoundCaptureDeviceAdded = 131, // OSDeviceAddedPayload
    SoundCaptureDeviceBound = 132, // OsDeviceBoundEventPayload
    EchoRequest = 142, // none; event object: the requester
    EchoReply = 143, // none; event object: the application
    PerformAddressRequest85 = 145, // QualifiedAddressPayload
    AddressTimeReply86 = 146, // QuafliedAddressTimePayload
    PerformAutoprobeOff = 147, // QualifiedAddressPayload
    PerformAutoprobeOn = 148, // QualifiedAddressPayload
    ShowSearchingMessage = 151, // none
    PerformListAvailableGadgets = 152, // QualifiedAddressPayload
    AvailableGadgets = 153, // AvailableGadgetsPayload
    PerformSendToGadget = 154, // SendToGadgetPayload
    NoOperation = 155, // none
};

// True when the number is one of the ids above.
bool isKnownEventId(int id);

// The id's name ("ServerFound"), or an empty text for an unknown number.
const char* eventIdName(int id);

// Number of distinct ids.
int eventIdCount();

inline int toInt(EventId id) { return static_cast<int>(id); }
