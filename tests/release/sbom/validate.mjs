// validate.mjs BOM.json: checks a CycloneDX JSON bill of materials against the schema of its
// specVersion, strictly (no property the schema does not name), with the CycloneDX library's
// own validator. Prints "valid" or the schema's complaints; exit status 0 only when valid.
import { readFileSync } from 'node:fs'
import { Spec, Validation } from '@cyclonedx/cyclonedx-library'

const [path] = process.argv.slice(2)
if (!path) {
  console.error('usage: node validate.mjs BOM.json')
  process.exit(2)
}
const text = readFileSync(path, 'utf8')
const version = JSON.parse(text).specVersion
const known = { '1.6': Spec.Version.v1dot6, '1.5': Spec.Version.v1dot5, '1.4': Spec.Version.v1dot4 }
if (!(version in known)) {
  console.error(`${path}: specVersion ${JSON.stringify(version)} is none that this check knows`)
  process.exit(1)
}
const validator = new Validation.JsonStrictValidator(known[version])
try {
  const errors = await validator.validate(text)
  if (errors === null) {
    console.log(`${path}: valid CycloneDX ${version}`)
    process.exit(0)
  }
  console.log(`${path}: not valid CycloneDX ${version}:`)
  console.log(JSON.stringify(errors, null, 2))
  process.exit(1)
} catch (error) {
  // The validator's optional peers (ajv, ajv-formats, ajv-formats-draft2019) missing, say.
  console.error(`${path}: cannot validate: ${error.message}`)
  process.exit(1)
}
