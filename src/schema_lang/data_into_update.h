#pragma once
// Complete component data turned into an update that replaces the
// component's whole state: every field of the component's data is set, from
// the data where it holds the field, otherwise to the field's default value
// (singular fields) or cleared (option, list and map fields). Runs on the
// caller's thread; the bundle's definitions are only read, the data object is
// the caller's and must not be used by another thread during the call.

#include "foundation/result.h"
#include "schema/handles.h"
#include "schema_lang/definitions.h"

namespace schema {

// On success the data's root object is left empty and the update, in an
// arena of its own, holds one entry per field id of the component (each
// element of a field array counts as a field); fields of the data that the
// component does not define are dropped. On failure the data's fields are
// unchanged.
Result<Schema_ComponentUpdate> ConvertComponentDataIntoUpdate(
    const ComponentDefinition& component, Schema_Object* data);

}  // namespace schema
