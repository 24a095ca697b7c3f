<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB">
<context>
    <name></name>
    <message>
        <source>state_checkingforpatch_uc</source>
        <translation>Checking for updates</translation>
    </message>
    <message>
        <source>state_downloadfailed_uc</source>
        <translation>Update check failed</translation>
    </message>
    <message>
        <source>state_starting_uc</source>
        <translation>Starting</translation>
    </message>
    <message>
        <source>state_downloading_uc</source>
        <translation>Downloading update</translation>
    </message>
    <message>
        <source>state_patchfailed_uc</source>
        <translation>Update failed</translation>
    </message>
    <message>
        <source>state_patching_uc</source>
        <translation>Installing update</translation>
    </message>
    <message>
        <source>state_startrefused_uc</source>
        <translation>Installation folder unsafe</translation>
    </message>
</context>
</TS>
