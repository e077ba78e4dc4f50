<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>SystemTrayPrivate</name>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Quick Support</source>
        <translation>Fernwartung</translation>
    </message>
    <message>
        <source>Not Authorization</source>
        <translation>Nicht angemeldet</translation>
    </message>
    <message>
        <source>Cloud disconnected</source>
        <translation>Cloud-Verbindung getrennt</translation>
    </message>
    <message>
        <source>Cloud connected</source>
        <translation>Mit der Cloud verbunden</translation>
    </message>
</context>
<context>
    <name>tray icon</name>
    <message>
        <source>ERROREVENT</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>WARNINGEVENT</source>
        <translation>Warnung</translation>
    </message>
    <message>
        <source>INFOEVENT</source>
        <translation>Information</translation>
    </message>
</context>
</TS>
