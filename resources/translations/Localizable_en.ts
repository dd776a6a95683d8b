<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Localizable</name>
    <message>
        <source>ok</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>av.error.title</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>av.error.msg.inputText</source>
        <translation>A name is needed, of at most %@ characters, made only of letters a to z, digits, "-" and "_".</translation>
    </message>
    <message>
        <source>av.error.msg.roomInit</source>
        <translation>The room could not be opened.</translation>
    </message>
    <message>
        <source>av.error.msg.nameTaken</source>
        <translation>This room name is taken by another user.</translation>
    </message>
    <message>
        <source>av.error.msg.noRoom</source>
        <translation>This room no longer exists, and its name is kept for its owner.</translation>
    </message>
    <message>
        <source>rooms</source>
        <translation>Rooms</translation>
    </message>
    <message>
        <source>users</source>
        <translation>Users</translation>
    </message>
    <message>
        <source>history</source>
        <translation>History</translation>
    </message>
    <message>
        <source>in_room</source>
        <translation>in</translation>
    </message>
    <message>
        <source>connection</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>av.connection.lost.msg</source>
        <translation>Server connection lost. Trying again…</translation>
    </message>
    <message>
        <source>av.connection.lost.button</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>av.talk.wait.talking</source>
        <translation>Someone is talking</translation>
    </message>
    <message>
        <source>av.talk.wait.microphone</source>
        <translation>Microphone off</translation>
    </message>
    <message>
        <source>about</source>
        <translation>Sondrel is a push-to-talk voice room.

Create a room or find one, then hold the talk button to speak to everyone in it. The owner of a private room admits each newcomer.

The settings panel, at the right edge of a room, switches the speaker, the microphone, the beeps, the proximity sensor and the privacy of the room.</translation>
    </message>
    <message>
        <source>av.request.title</source>
        <translation>Join request</translation>
    </message>
    <message>
        <source>av.request.msg</source>
        <translation>%@ asks to join the room.</translation>
    </message>
    <message>
        <source>av.disconnect.title</source>
        <translation>Room closed</translation>
    </message>
    <message>
        <source>av.disconnect.msg</source>
        <translation>The owner closed the room.</translation>
    </message>
    <message>
        <source>av.reject.title</source>
        <translation>Refused</translation>
    </message>
    <message>
        <source>av.reject.msg</source>
        <translation>You are not admitted to this room.</translation>
    </message>
    <message>
        <source>av.quit.title</source>
        <translation>Close the room</translation>
    </message>
    <message>
        <source>av.quit.msg</source>
        <translation>Leaving closes the room for every member.</translation>
    </message>
    <message>
        <source>av.asking.owner.msg</source>
        <translation>Asking the owner of the room…</translation>
    </message>
    <message>
        <source>av.noanswer.title</source>
        <translation>No answer</translation>
    </message>
    <message>
        <source>av.noanswer.msg</source>
        <translation>The owner of the room does not answer. Try again later.</translation>
    </message>
    <message>
        <source>av.ownergone.title</source>
        <translation>Owner gone</translation>
    </message>
    <message>
        <source>av.ownergone.msg</source>
        <translation>The owner of the room has gone: the room is closed.</translation>
    </message>
    <message>
        <source>YES</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>NO</source>
        <translation>No</translation>
    </message>
    <message>
        <source>me</source>
        <translation>%@ (me)</translation>
    </message>
    <message>
        <source>join_msg</source>
        <translation>%1$@ joined %2$@</translation>
    </message>
    <message>
        <source>leave_msg</source>
        <translation>%1$@ left %2$@</translation>
    </message>
    <message>
        <source>ask_msg</source>
        <translation>%1$@ asks to join %2$@</translation>
    </message>
    <message>
        <source>reject_msg</source>
        <translation>You were refused in %@</translation>
    </message>
    <message>
        <source>close_msg</source>
        <translation>%@ was closed</translation>
    </message>
</context>
</TS>
