<?php
// A session of PHP's SoapClient against shd-server, built from the WSDL the server serves:
// connect, a value of each type (text with non-ASCII characters), a wrong password, a missing
// value, disconnect. Prints one line per step ("<step> <result>"); exits 1 on a SOAP fault.
$client = new SoapClient($argv[1], ['cache_wsdl' => WSDL_CACHE_NONE, 'exceptions' => true, 'trace' => true]);
$auth = null;
function step($name, $value) { echo $name, ' ', is_bool($value) ? ($value ? 'true' : 'false') : $value, "\n"; }
try {
  $r = $client->Connect(['i-sCallerAddress' => '', 'i-sLogin' => 'alice', 'i-sPassword' => 'alice-pw']);
  step('connect', $r->{'m-iResult'});
  $auth = ['m-uiCallerID' => $r->{'m-uiCallerID'}, 'm-sLogin' => 'alice', 'm-sPassword' => 'alice-pw'];
  $at = ['i-CallerID' => $auth, 'i-sParentPath' => '/'];
  step('set-int', $client->SetIntValue($at + ['i-sName' => 'i', 'i-iValue' => -42])->{'m-iResult'});
  step('get-int', $client->GetIntValueByName($at + ['i-sName' => 'i'])->{'m-iValue'});
  step('set-float', $client->SetFloatValue($at + ['i-sName' => 'f', 'i-fValue' => 0.25])->{'m-iResult'});
  step('get-float', $client->GetFloatValueByName($at + ['i-sName' => 'f'])->{'m-fValue'});
  step('set-bool', $client->SetBoolValue($at + ['i-sName' => 'b', 'i-bValue' => true])->{'m-iResult'});
  step('get-bool', $client->GetBoolValueByName($at + ['i-sName' => 'b'])->{'m-bValue'});
  $text = "Gr\u{00FC}\u{00DF}e \u{20AC} \u{1F600}";
  step('set-string', $client->__soapCall('SetStringValue-utf8', [$at + ['i-sName' => 's', 'i-sValue' => $text]])->{'m-iResult'});
  $got = $client->__soapCall('GetStringValueByName-utf8', [$at + ['i-sName' => 's']])->{'m-sValue'};
  step('get-string', $got === $text ? 'same' : bin2hex($got));
  $bad = $client->Connect(['i-sCallerAddress' => '', 'i-sLogin' => 'alice', 'i-sPassword' => 'wrong']);
  step('wrong-password', $bad->{'m-iResult'});
  step('missing', $client->GetIntValueByName($at + ['i-sName' => 'none'])->{'m-iResult'});
  step('disconnect', $client->Disconnect(['i-CallerID' => $auth])->{'m-iResult'});
} catch (SoapFault $fault) {
  echo 'fault ', $fault->getMessage(), "\n", $client->__getLastRequest(), "\n", $client->__getLastResponse(), "\n";
  exit(1);
}
