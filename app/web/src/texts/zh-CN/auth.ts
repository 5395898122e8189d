export default {
  session: {
    readFailed: "读取登录状态失败：{{message}}",
    signedIn: "登录成功",
    signInFailed: "登录失败：{{message}}",
    signInTimeout: "登录超时，请重试",
    startFailed: "发起登录失败：{{message}}",
    signedOut: "已退出登录",
    signOutFailed: "退出登录失败：{{message}}",
  },
  account: {
    subtitle: "管理 Lorvix 云账户与设备；登录信息安全存储在系统钥匙串。",
    avatar: "头像",
    signedInFallback: "已登录",
    center: "账户中心",
    centerFailed: "打开账户页面失败：{{error}}",
    signOut: "退出登录",
    signingOut: "退出中…",
    loading: "正在读取云账户；本地功能照常可用。",
    signedOutText: "未登录 · 本地录题、管理、组卷、编译和导出照常可用。登录后可管理云账户和设备。",
    signIn: "登录 Lorvix",
    waiting: "等待浏览器完成登录…",
  },
};
