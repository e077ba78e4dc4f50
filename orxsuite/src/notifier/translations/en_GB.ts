<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB">
<context>
    <name>SystemTrayPrivate</name>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Sign out</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>Quick Support</source>
        <translation>Quick Support</translation>
    </message>
    <message>
        <source>Not Authorization</source>
        <translation>Not signed in</translation>
    </message>
    <message>
        <source>Cloud disconnected</source>
        <translation>Cloud disconnected</translation>
    </message>
    <message>
        <source>Cloud connected</source>
        <translation>Cloud connected</translation>
    </message>
</context>
<context>
    <name>tray icon</name>
    <message>
        <source>ERROREVENT</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>WARNINGEVENT</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>INFOEVENT</source>
        <translation>Information</translation>
    </message>
</context>
</TS>
