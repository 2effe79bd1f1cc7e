// Notification service definition, read by soapcpp2 at build time. The library serves it (its
// listener); the registry server calls it to report changes. All texts are byte text; NULL
// texts are written as empty elements without attributes, and a missing child reads as NULL.

//gsoap ns service name:      SHDNotification
//gsoap ns service style:     document
//gsoap ns service encoding:  literal
//gsoap ns service namespace: urn:SHDNotification
//gsoap ns schema namespace:  urn:SHDNotification

enum E_SharedDataActionType { eUnknownType = 0, eCreated = 1, eModified = 2, eDeleted = 3, eReplaced = 4 };

struct ns__SimpleResult { int ns__m_iResult; };

int ns__Notification(unsigned int ns__i_uiCallerID, unsigned int ns__i_uiRequestID,
                     enum E_SharedDataActionType ns__i_ActionType, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                     struct ns__SimpleResult *result);
int ns__RichNotification(unsigned int ns__i_uiCallerID, unsigned int ns__i_uiRequestID,
                         enum E_SharedDataActionType ns__i_ActionType, char *ns__i_sParentPath 1, char *ns__i_sName 1,
                         char *ns__i_sData 1, struct ns__SimpleResult *result);
