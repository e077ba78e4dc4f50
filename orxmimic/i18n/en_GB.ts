<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB" sourcelanguage="de_DE">
<context>
    <name>GUI</name>
    <message>
        <source>Simulation starten</source>
        <translation>Start simulation</translation>
    </message>
    <message>
        <source>Simulation beenden</source>
        <translation>Stop simulation</translation>
    </message>
    <message>
        <source>Alarm auslösen</source>
        <translation>Raise alarm</translation>
    </message>
    <message>
        <source>Alarm beenden</source>
        <translation>End alarm</translation>
    </message>
    <message>
        <source>Bestätigung</source>
        <translation>Confirmation</translation>
    </message>
    <message>
        <source>Keine Bestätigung</source>
        <translation>No confirmation</translation>
    </message>
    <message>
        <source>In Liste anzeigen</source>
        <translation>Show in list</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>TextLabel</source>
        <translation>TextLabel</translation>
    </message>
</context>
<context>
    <name>Alarm Service</name>
    <message>
        <source>0x0</source>
        <translation>No alarm.</translation>
    </message>
    <message>
        <source>0x31020011</source>
        <translation>Motor too hot.</translation>
    </message>
    <message>
        <source>0x4102001a</source>
        <translation>Motor emergency operation.</translation>
    </message>
</context>
</TS>
