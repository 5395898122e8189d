// Places in the dialog that the account, messaging and privacy screens fill
// in.
import { AccountTab } from "../account/AccountTab";
import { EmailSection } from "../account/Email";
import { WechatSection } from "../account/Wechat";
import { PrivacyTab } from "../privacy/PrivacyTab";

export function AccountSlot() {
  return (
    <section data-lr-slot="account">
      <AccountTab />
    </section>
  );
}

export function WechatSlot() {
  return (
    <section data-lr-slot="wechat">
      <WechatSection />
    </section>
  );
}

export function EmailSlot() {
  return (
    <section data-lr-slot="email">
      <EmailSection />
    </section>
  );
}

export function PrivacySlot() {
  return (
    <section data-lr-slot="privacy">
      <PrivacyTab />
    </section>
  );
}
