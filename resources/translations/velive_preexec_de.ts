<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name></name>
    <message>
        <source>state_checkingforpatch_uc</source>
        <translation>Suche nach Updates</translation>
    </message>
    <message>
        <source>state_downloadfailed_uc</source>
        <translation>Updateprüfung fehlgeschlagen</translation>
    </message>
    <message>
        <source>state_starting_uc</source>
        <translation>Wird gestartet</translation>
    </message>
    <message>
        <source>state_downloading_uc</source>
        <translation>Update wird heruntergeladen</translation>
    </message>
    <message>
        <source>state_patchfailed_uc</source>
        <translation>Update fehlgeschlagen</translation>
    </message>
    <message>
        <source>state_patching_uc</source>
        <translation>Update wird installiert</translation>
    </message>
    <message>
        <source>state_startrefused_uc</source>
        <translation>Installationsordner unsicher</translation>
    </message>
</context>
</TS>
